// The program's termination address, which PSP:0Ah names while it runs:
// where DOS goes once it has ended the program, whatever ended it (the
// Abort of a critical error, a resident program's doing, any termination
// that DOS decides on). DOS has put back the parent's stack and PSP and
// freed the program's memory, which still holds what the program left in
// it and which nothing can take before this returns. The machine is put back
// here as on the program's own way out, on the program's stack from its top
// (its main line is over), and DOS's jump goes on to the parent's
// termination address.

    .code16

    .section .bss.dos_termination, "aw", @nobits
    .balign 4
    .globl DosParentTermination
DosParentTermination:               // offset, then segment, as a far jump takes it
    .skip 4
    .globl DosStackTop
DosStackTop:                        // the ESP that the program started with
    .skip 4
// The parent's stack, in the order LSS takes it: ESP, then SS.
parent_esp:
    .skip 4
parent_ss:
    .skip 2

    .section .text.dos_termination, "ax"
    .globl DosTerminationEntry
DosTerminationEntry:
    pushfw
    movl %esp, %cs:parent_esp
    movw %ss, %cs:parent_ss
    movw %cs, %ax
    movw %ax, %ss                   // no interrupt before the next instruction
    movl %cs:DosStackTop, %esp
    movw %ax, %ds
    movw %ax, %es
    cld
    calll DosTerminated
    lssl %cs:parent_esp, %esp
    popfw
    ljmpw *%cs:DosParentTermination

    .section .note.GNU-stack, "", @progbits
