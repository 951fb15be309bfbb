/* A .COM program: one 64 KB segment, the image loaded at 0x100 behind the
   PSP, then .bss (cleared by start.S), then the stack, which grows down from
   where DOS put SP. */
OUTPUT_FORMAT("elf32-i386")
OUTPUT_ARCH(i386)
ENTRY(_start)

SEGMENT_BYTES = 0x10000;
/* The least stack the program runs with; start.S refuses to start below it. */
MIN_STACK_BYTES = 0x1000;

SECTIONS
{
    . = 0x100;
    .text : {
        KEEP(*(.dos_entry))
        *(.text .text.*)
    }
    .rodata : {
        *(.rodata .rodata.*)
    }
    .init_array : {
        __init_array_start = .;
        KEEP(*(SORT_BY_INIT_PRIORITY(.init_array.*)))
        KEEP(*(.init_array))
        KEEP(*(.ctors))
        __init_array_end = .;
    }
    .data : {
        *(.data .data.*)
    }
    __image_end = .;
    .bss (NOLOAD) : ALIGN(16) {
        __bss_start = .;
        *(.bss .bss.*)
        *(COMMON)
        . = ALIGN(2);
        __bss_end = .;
    }
    __stack_limit = __bss_end + MIN_STACK_BYTES;

    /* What the linker makes for position-independent or dynamic code; a
       .COM has none of it, and must stay so. */
    .got : { *(.got) *(.igot) }
    .got.plt : { *(.got.plt) *(.igot.plt) }
    .plt : { *(.plt) *(.iplt) }
    .rel : { *(.rel.*) }

    /DISCARD/ : {
        *(.comment)
        *(.note .note.*)
        *(.eh_frame .eh_frame_hdr)
        *(.fini_array .fini_array.* .dtors)
    }
}

ASSERT(SIZEOF(.got) + SIZEOF(.got.plt) + SIZEOF(.plt) + SIZEOF(.rel) == 0,
       "the program must not need a GOT, a PLT or relocations at run time");
ASSERT(__stack_limit <= SEGMENT_BYTES - 2, "image, .bss and the least stack do not fit one 64 KB segment");
