// The pieces of the hw.h operations on DOS that the runtime's test program
// checks with values of its own.
#pragma once

#include <cstdint>

#include "hw/hw.h"

// segment * 16 + offset as the DMA controller takes it: low word and page.
PhysAddress PhysicalFromSegmentOffset(uint16_t segment, uint16_t offset);

// The BIOS tick count (0040:006Ch, 1193182 / 65536 = 18.2065 ticks a second,
// back to 0 after 1800B0h ticks at midnight) turned into a millisecond clock
// that counts on across midnight and stands still where the time was set back.
struct TickClock {
    bool started;
    uint32_t lastTicks;
    uint32_t millis;
    uint32_t remainder;  // in 596591ths of a millisecond
};
uint32_t AdvanceTickClock(TickClock& clock, uint32_t ticks);

constexpr uint32_t BIOS_TICKS_PER_DAY = 0x1800B0;

// Lets DOS look at the keyboard for Ctrl-C and Ctrl-Break, which it does
// only inside its console calls (console.cpp).
void LetDosSeeBreak();
