// The entry of a .COM program. DOS loads the image at offset 0x100 of one
// segment, the PSP below it, with CS = DS = ES = SS and SP at the top of the
// memory it gave the program (0xFFFE when there are 64 KB). The compiled
// code is 32-bit code run with operand-size prefixes: it addresses through
// the full ESP, so the upper half of ESP must be zero, and it takes
// SS = DS = ES.

    .code16
    .section .dos_entry, "ax"
    .globl _start
_start:
    cld
    movw %cs, %ax
    movw %ax, %ds
    movw %ax, %es
    // Image, .bss and the least stack the program needs must lie below SP;
    // the linker has proved that they fit a full segment.
    cmpw $__stack_limit, %sp
    jb no_memory
    movw $__bss_start, %di
    movw $__bss_end, %cx
    subw %di, %cx
    xorb %al, %al
    rep stosb
    movzwl %sp, %esp
    andl $-16, %esp
    xorl %ebp, %ebp
    calll DosStart
    // DosStart ends the program itself.
no_memory:
    movb $0x09, %ah
    movw $no_memory_text, %dx
    int $0x21
    movw $0x4CFF, %ax
    int $0x21

no_memory_text:
    .ascii "Not enough memory\r\n$"

    .section .note.GNU-stack, "", @progbits
