// ProbeSoftInterrupt(): runs INT 61h from a foreign stack (another segment,
// junk in the upper half of ESP) with known values in every register, all
// four data segments foreign and the direction flag set, and stores what the
// registers hold after the interrupt in ProbeAfter. Everything is put back
// before it returns.
//
// ProbeDosHook: an INT 21h hook as a resident program or an extender may
// install one: it calls the handler before it (ProbeOldDos: offset,
// segment) and returns with ESP's upper half set, SP and the flags as DOS
// left them.

#define FOREIGN_STACK_BYTES 1024
#define FOREIGN_ESP 0x5A5A03F0
#define FOREIGN_ESP_UPPER 0x5A5A0000

    .code16
    .section .bss.probe, "aw", @nobits
    .balign 16
    .globl ProbeForeignStack
ProbeForeignStack:
    .skip FOREIGN_STACK_BYTES
    .globl ProbeAfter
ProbeAfter:                         // eax ebx ecx edx esi edi ebp esp, then ds es fs gs ss flags
    .skip 8 * 4 + 6 * 2
saved_esp:
    .skip 4
saved_ss:
    .skip 2
    .globl ProbeOldDos
ProbeOldDos:
    .skip 4

    .section .text.ProbeSoftInterrupt, "ax"
    .globl ProbeSoftInterrupt
ProbeSoftInterrupt:
    pushal
    pushw %ds
    pushw %es
    pushw %fs
    pushw %gs
    pushfw
    movl %esp, %cs:saved_esp
    movw %ss, %cs:saved_ss
    movl $ProbeForeignStack, %eax
    shrl $4, %eax
    movw %cs, %bx
    addw %bx, %ax
    movw %ax, %ss
    movl $FOREIGN_ESP, %esp
    movw $0x1234, %ax
    movw %ax, %ds
    movw $0x2345, %ax
    movw %ax, %es
    movw $0x3456, %ax
    movw %ax, %fs
    movw $0x4567, %ax
    movw %ax, %gs
    movl $0x11111111, %eax
    movl $0x22222222, %ebx
    movl $0x33333333, %ecx
    movl $0x44444444, %edx
    movl $0x55555555, %esi
    movl $0x66666666, %edi
    movl $0x77777777, %ebp
    std
    int $0x61
    movl %eax, %cs:ProbeAfter + 0
    movl %ebx, %cs:ProbeAfter + 4
    movl %ecx, %cs:ProbeAfter + 8
    movl %edx, %cs:ProbeAfter + 12
    movl %esi, %cs:ProbeAfter + 16
    movl %edi, %cs:ProbeAfter + 20
    movl %ebp, %cs:ProbeAfter + 24
    movl %esp, %cs:ProbeAfter + 28
    movw %ds, %cs:ProbeAfter + 32
    movw %es, %cs:ProbeAfter + 34
    movw %fs, %cs:ProbeAfter + 36
    movw %gs, %cs:ProbeAfter + 38
    movw %ss, %cs:ProbeAfter + 40
    pushfw
    popw %cs:ProbeAfter + 42
    lssl %cs:saved_esp, %esp
    popfw
    popw %gs
    popw %fs
    popw %es
    popw %ds
    popal
    retl

    .section .text.ProbeDosHook, "ax"
    .globl ProbeDosHook
ProbeDosHook:
    pushfw
    lcallw *%cs:ProbeOldDos
    orl $FOREIGN_ESP_UPPER, %esp
    lretw $2

    .section .note.GNU-stack, "", @progbits
