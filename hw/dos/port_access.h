// The port access of hw/hw.h, inline, which the DOS build includes in every
// unit: each PortRead is the one IN it stands for, so that a delay that
// counts reads costs a read each, not a call with its frame.
#pragma once

#include "hw/hw.h"

inline PortValue PortRead(PortNumber port) {
    PortValue value;
    asm volatile("inb %w1, %0" : "=a"(value) : "Nd"(port) : "memory");
    return value;
}

inline void PortWrite(PortNumber port, unsigned value) {
    asm volatile("outb %b0, %w1" : : "a"(static_cast<uint8_t>(value)), "Nd"(port) : "memory");
}
