// The entry of a .COM program. DOS loads the image at offset 0x100 of one
// segment, the PSP below it, with CS = DS = ES = SS and SP at the top of the
// memory it gave the program (0xFFFE when there are 64 KB). The compiled
// code is 32-bit code run with operand-size prefixes: it addresses through
// the full ESP, so the upper half of ESP must be zero, and it takes
// SS = DS = ES.
//
// Until the processor is known to be a 386 this is the 8086's own code, 16
// bits wide and without the 186's additions, so that an 8086, an 8088 or a
// 286 reads it as written and the program ends with its line instead of
// running into an instruction that processor does not have (a 286 hangs in
// its invalid-opcode handler, an 8088 runs something else). The DOS version
// and the memory DOS gave are checked in the same code.

#define FLAGS_LOW_BITS 0x0FFF
#define FLAGS_UPPER_NIBBLE 0xF000     // always set on an 8086 and 8088
#define FLAGS_IOPL_NT 0x7000          // a 286 in real mode never sets them
#define DOS_GET_VERSION 0x3000
#define DOS_NEEDED 3                  // Fail and the allowed actions of INT 24h came with DOS 3.0
#define DOS_WITH_EXIT 2               // function 4Ch came with DOS 2.0
#define DOS_EXIT_255 0x4CFF
#define PSP_MEMORY_TOP 0x02           // the paragraph past the memory DOS gave the program
#define SEGMENT_PARAGRAPHS 0x1000

    .code16
    .section .dos_entry, "ax"
    .globl _start
_start:
    cld
    movw %cs, %ax
    movw %ax, %ds
    movw %ax, %es

    // The memory is what PSP:2 says, up to a full segment; a stack that DOS
    // put above it comes down to its top. First of all, before anything
    // goes on the stack.
    movw PSP_MEMORY_TOP, %bx
    movw %cs, %ax
    subw %ax, %bx
    jbe no_memory
    cmpw $SEGMENT_PARAGRAPHS, %bx
    jae memory_known
    movb $4, %cl
    shlw %cl, %bx
    subw $2, %bx
    cmpw %bx, %sp
    jbe memory_known
    movw %bx, %sp
memory_known:
    // Image, .bss and the least stack the program needs must lie below SP;
    // the linker has proved that they fit a full segment.
    cmpw $__stack_limit, %sp
    jb no_memory

    // FLAGS bits 12-15 after POPF cleared them, then after it set IOPL and NT.
    pushfw
    popw %bx                        // FLAGS as DOS left them
    movw %bx, %ax
    andw $FLAGS_LOW_BITS, %ax
    pushw %ax
    popfw
    pushfw
    popw %ax
    andw $FLAGS_UPPER_NIBBLE, %ax
    cmpw $FLAGS_UPPER_NIBBLE, %ax
    je not_386                      // an 8086, 8088 or 80186
    movw %bx, %ax
    orw $FLAGS_IOPL_NT, %ax
    pushw %ax
    popfw
    pushfw
    popw %ax
    pushw %bx
    popfw
    testw $FLAGS_IOPL_NT, %ax
    jz not_386                      // a 286

    movw $DOS_GET_VERSION, %ax
    int $0x21
    cmpb $DOS_NEEDED, %al
    jb old_dos

    movw $__bss_start, %di
    movw $__bss_end, %cx
    subw %di, %cx
    xorb %al, %al
    rep stosb

    // A 386 from here on.
    movzwl %sp, %esp
    andl $-16, %esp
    movl %esp, DosStackTop
    xorl %ebp, %ebp
    calll DosStart
    // DosStart ends the program itself.

not_386:
    movw $not_386_text, %dx
    jmp refuse
old_dos:
    movw $old_dos_text, %dx
    jmp refuse
no_memory:
    movw $no_memory_text, %dx
refuse:
    movb $0x09, %ah
    int $0x21
    movw $DOS_GET_VERSION, %ax
    int $0x21
    cmpb $DOS_WITH_EXIT, %al
    jb end_dos1
    movw $DOS_EXIT_255, %ax
    int $0x21
end_dos1:
    int $0x20                       // CS is the PSP's segment

not_386_text:
    .ascii "\t\007386 Or Later Processor Required\r\n\r\n$"
old_dos_text:
    .ascii "\t\007DOS 3.0 Or Later Required\r\n\r\n$"
no_memory_text:
    .ascii "\t\007Not Enough Memory\r\n\r\n$"

    .section .note.GNU-stack, "", @progbits
