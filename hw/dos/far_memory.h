// Memory outside the program's segment (the environment, the BIOS data
// area) and the program's own segment registers. FS serves as the scratch
// segment: the compiled code never uses it.
#pragma once

#include <cstdint>

inline uint16_t ProgramSegment() {
    uint16_t segment;
    asm volatile("movw %%ds, %0" : "=r"(segment));
    return segment;
}

inline uint8_t FarReadByte(uint16_t segment, uint16_t offset) {
    uint8_t value;
    asm volatile("movw %1, %%fs\n\tmovb %%fs:(%2), %0" : "=q"(value) : "r"(segment), "r"(uint32_t{offset}) : "memory");
    return value;
}

inline uint16_t FarReadWord(uint16_t segment, uint16_t offset) {
    uint16_t value;
    asm volatile("movw %1, %%fs\n\tmovw %%fs:(%2), %0" : "=r"(value) : "r"(segment), "r"(uint32_t{offset}) : "memory");
    return value;
}

// One 32-bit load: a value that an interrupt handler updates word by word
// is read whole, never half before and half after the update.
inline uint32_t FarReadDword(uint16_t segment, uint16_t offset) {
    uint32_t value;
    asm volatile("movw %1, %%fs\n\tmovl %%fs:(%2), %0" : "=r"(value) : "r"(segment), "r"(uint32_t{offset}) : "memory");
    return value;
}

inline void FarWriteByte(uint16_t segment, uint16_t offset, uint8_t value) {
    asm volatile("movw %0, %%fs\n\tmovb %2, %%fs:(%1)" : : "r"(segment), "r"(uint32_t{offset}), "q"(value) : "memory");
}

inline void FarWriteWord(uint16_t segment, uint16_t offset, uint16_t value) {
    asm volatile("movw %0, %%fs\n\tmovw %2, %%fs:(%1)" : : "r"(segment), "r"(uint32_t{offset}), "r"(value) : "memory");
}
