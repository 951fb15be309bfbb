// Interrupt entry and exit for the program's routines, and the handlers of
// INT 23h (break) and INT 24h (critical error).
//
// A routine may be entered on any stack: the interrupted code may be DOS,
// the BIOS or another program's handler, with its own SS and segments. The
// compiled routine takes SS = DS = ES = the program's segment and a 32-bit
// ESP whose upper half is zero, so the entry switches to a private stack
// first, then saves every 32-bit register and all four data segments. The
// routines run with the interrupt flag clear from entry to exit and are
// never nested, so one private stack and one saved stack pointer serve all.

#define ROUTINE_SLOTS 4
#define ROUTINE_STACK_BYTES 1024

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
// The interrupted stack, in the order LSS takes it: ESP, then SS.
saved_esp:
    .skip 4
saved_ss:
    .skip 2

    .section .text.dos_routines, "ax"

.macro routine_stub slot
    .globl DosRoutineStub\slot
DosRoutineStub\slot:
    movw %ss, %cs:saved_ss
    movl %esp, %cs:saved_esp
    pushw %cs
    popw %ss                        // no interrupt before the next instruction
    movl $DosRoutineStackTop, %esp
    pushl $\slot
    jmp routine_common
.endm

    routine_stub 0
    routine_stub 1
    routine_stub 2
    routine_stub 3

routine_common:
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
    lssl %cs:saved_esp, %esp
    iretw

// INT 23h, Ctrl-C or Ctrl-Break seen by DOS: note the request and return with
// IRET, which tells DOS to carry on. The program ends through its own stop
// and close steps.
    .globl DosBreakHandler
DosBreakHandler:
    movb $1, %cs:DosBreakFlag
    iretw

// INT 24h, a critical error (a drive not ready, a bad sector): answer "fail"
// so that the DOS call returns an error to the program, which then reports
// it. The default handler's "Abort" would end the program without closing
// the driver, leaving the wave interrupt's vector pointing into freed memory.
    .globl DosCriticalErrorHandler
DosCriticalErrorHandler:
    movb $3, %al
    iretw

    .section .bss.dos_break, "aw", @nobits
    .globl DosBreakFlag
DosBreakFlag:
    .skip 1

    .section .note.GNU-stack, "", @progbits
