// Interrupt entry and exit for the program's routines, and the handlers of
// INT 23h and INT 1Bh (break) and INT 24h (critical error).
//
// A routine may be entered on any stack: the interrupted code may be DOS,
// the BIOS or another program's handler, with its own SS and segments. The
// compiled routine takes SS = DS = ES = the program's segment and a 32-bit
// ESP whose upper half is zero, so the entry switches to a private stack
// first, then saves every 32-bit register and all four data segments. The
// interrupted SS:ESP is kept on the private stack itself, so a routine that
// enables interrupts may be interrupted: the routine entered then finds the
// private stack in use and goes on below the frame of the one it
// interrupted.

#define ROUTINE_SLOTS 4
#define ROUTINE_STACK_BYTES 1024
#define CRITICAL_FAIL_ALLOWED 0x08    // AH bit 3, from DOS 3.0 on
#define CRITICAL_ABORT 2
#define CRITICAL_FAIL 3

    .code16

    .section .bss.dos_routines, "aw", @nobits
    .balign 16
    .globl DosRoutineStack
DosRoutineStack:
    .skip ROUTINE_STACK_BYTES
DosRoutineStackTop:
    .globl DosRoutineTable
DosRoutineTable:
    .skip 4 * ROUTINE_SLOTS
// What the entry knows before it is on the private stack. Every routine is
// entered with the interrupt flag clear, so nothing else can enter before
// these are on the stack.
entry_slot:
    .skip 4
entry_eax:
    .skip 4
entry_esp:
    .skip 4
entry_ss:
    .skip 2
// The private stack's SS:ESP for this entry, in the order LSS takes it.
    .balign 4
entry_new_esp:
    .skip 4
entry_new_ss:
    .skip 2

    .section .text.dos_routines, "ax"

.macro routine_stub slot
    .globl DosRoutineStub\slot
DosRoutineStub\slot:
    movl $\slot, %cs:entry_slot
    jmp routine_common
.endm

    routine_stub 0
    routine_stub 1
    routine_stub 2
    routine_stub 3

// The frame on the private stack, from its top down: the interrupted SS
// (in a double word) and ESP, the slot, the 32-bit registers, DS, ES, FS and GS.
routine_common:
    movl %eax, %cs:entry_eax
    movw %ss, %cs:entry_ss
    movl %esp, %cs:entry_esp
    movw %cs, %ax
    cmpw %ax, %cs:entry_ss
    jne from_top
    movzwl %sp, %eax
    cmpl $DosRoutineStack, %eax
    jb from_top
    cmpl $DosRoutineStackTop, %eax
    jbe on_stack
from_top:
    movl $DosRoutineStackTop, %eax
on_stack:
    andl $-16, %eax
    movl %eax, %cs:entry_new_esp
    movw %cs, %cs:entry_new_ss
    lssl %cs:entry_new_esp, %esp
    pushw $0                        // keeps the frame in whole double words
    pushw %cs:entry_ss
    pushl %cs:entry_esp
    pushl %cs:entry_slot
    movl %cs:entry_eax, %eax
    pushal
    pushw %ds
    pushw %es
    pushw %fs
    pushw %gs
    movw %cs, %ax
    movw %ax, %ds
    movw %ax, %es
    cld
    movl 40(%esp), %eax             // the slot, above 32 bytes of registers and 8 of segments
    calll *DosRoutineTable(,%eax,4)
    popw %gs
    popw %fs
    popw %es
    popw %ds
    popal
    lssl 4(%esp), %esp              // past the slot: the interrupted stack
    iretw

// INT 23h, Ctrl-C or Ctrl-Break seen by DOS, and INT 1Bh, Ctrl-Break seen
// by the BIOS (whatever DOS is doing, and with standard input redirected):
// note the request and return with IRET, which tells DOS to carry on. The
// program ends through its own stop and close steps.
    .globl DosBreakHandler
DosBreakHandler:
    movb $1, %cs:DosBreakFlag
    iretw

// INT 24h, a critical error (a drive not ready, a bad sector): Fail where
// DOS allows it, so that the call returns an error to the program, which
// then reports it. Where it does not, Abort, said in a line through one of
// the few DOS calls a handler may make: DOS then ends the program through
// its termination address (termination.S), which closes the driver first,
// instead of leaving the wave interrupt's vector pointing into freed memory
// and the board playing on.
    .globl DosCriticalErrorHandler
DosCriticalErrorHandler:
    testb $CRITICAL_FAIL_ALLOWED, %ah
    jz 1f
    movb $CRITICAL_FAIL, %al
    iretw
1:  pushw %ds
    pushw %dx
    pushw %cs
    popw %ds
    movw $aborted_text, %dx
    movb $0x09, %ah
    int $0x21
    popw %dx
    popw %ds
    movb $CRITICAL_ABORT, %al
    iretw

aborted_text:
    .ascii "\t\007Critical Error, Program Aborted\r\n\r\n$"

    .section .bss.dos_break, "aw", @nobits
    .globl DosBreakFlag
DosBreakFlag:
    .skip 1

    .section .note.GNU-stack, "", @progbits
