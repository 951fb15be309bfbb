// DosInt21(DosRegisters& regs): INT 21h with AX, BX, CX, DX, SI, DI, DS and
// ES from regs, and all of them and the flags stored back after it. Every
// other register, and the upper halves of all, are kept, whatever DOS does.
// DosInt4B does the same with INT 4Bh, the Virtual DMA Services.

    .code16

.macro dos_call name, vector
    .section .text.\name, "ax"
    .globl \name
\name:
    pushal
    pushw %ds
    pushw %es
    movl 40(%esp), %ebp             // regs, above the return address, 32 bytes of registers and 4 of segments
    movw 0(%ebp), %ax               // EBP-based: through SS, which stays the program's
    movw 2(%ebp), %bx
    movw 4(%ebp), %cx
    movw 6(%ebp), %dx
    movw 8(%ebp), %si
    movw 10(%ebp), %di
    movw 14(%ebp), %es
    movw 12(%ebp), %ds
    int $\vector
    // A resident program or an extender on the vector may hand back ESP
    // with its upper half set; the compiled code addresses through all of it.
    movzwl %sp, %esp
    pushfw
    movl 42(%esp), %ebp
    movw %ax, 0(%ebp)
    movw %bx, 2(%ebp)
    movw %cx, 4(%ebp)
    movw %dx, 6(%ebp)
    movw %si, 8(%ebp)
    movw %di, 10(%ebp)
    movw %ds, 12(%ebp)
    movw %es, 14(%ebp)
    popw 16(%ebp)
    popw %es
    popw %ds
    popal
    retl
.endm

    dos_call DosInt21, 0x21
    dos_call DosInt4B, 0x4B

    .section .note.GNU-stack, "", @progbits
