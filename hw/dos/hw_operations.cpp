// The hardware-access operations of hw/hw.h in real mode (IN and OUT are
// inline, in port_access.h): CLI
// and STI, the vector table through DOS, physical addresses (from the
// Virtual DMA Services where they are there, else from DS), HLT, and the
// BIOS tick count.
#include <cstdio>
#include <cstdlib>

#include "hw/dos/dos_calls.h"
#include "hw/dos/dos_hw.h"
#include "hw/dos/far_memory.h"
#include "hw/dos/interrupts.h"
#include "hw/dos/virtual_dma.h"
#include "hw/hw.h"

namespace {

constexpr uint16_t BIOS_DATA_SEGMENT = 0x0040;
constexpr uint16_t BIOS_TICK_COUNT = 0x006C;
constexpr uint16_t FLAGS_INTERRUPT = 0x0200;
// A tick is 65536 / 1193182 s = 32768000 / 596591 ms exactly: 54 ms and
// 552086 / 596591 of one. The remainder is kept, so no error adds up.
constexpr uint32_t TICK_WHOLE_MILLIS = 54;
constexpr uint32_t TICK_REMAINDER = 552086;
constexpr uint32_t TICK_DIVISOR = 596591;
// Ticks per step, so that the remainder's sum stays below 2^32.
constexpr uint32_t TICKS_PER_STEP = 7000;
// The clock is read at least once a tick while a wait runs, so a count that
// went back is the midnight wrap only when the step across midnight is this
// short (5 s); any other went back because the time was set back.
constexpr uint32_t MIDNIGHT_STEP_TICKS = 91;

TickClock Clock;

bool InterruptsEnabled() {
    uint16_t flags;
    asm volatile("pushfw\n\tpopw %0" : "=r"(flags));
    return (flags & FLAGS_INTERRUPT) != 0;
}

uint16_t CodeOffset(void (*code)()) { return static_cast<uint16_t>(reinterpret_cast<uintptr_t>(code)); }

}  // namespace

PhysAddress PhysicalFromSegmentOffset(uint16_t segment, uint16_t offset) {
    const uint32_t sum = (uint32_t{segment} << 4) + offset;
    return PhysAddress{static_cast<uint16_t>(sum), static_cast<uint8_t>(sum >> 16)};
}

uint32_t AdvanceTickClock(TickClock& clock, uint32_t ticks) {
    if (!clock.started) {
        clock.started = true;
        clock.lastTicks = ticks;
    }
    uint32_t delta = 0;
    if (ticks >= clock.lastTicks) delta = ticks - clock.lastTicks;
    else if (ticks + BIOS_TICKS_PER_DAY - clock.lastTicks <= MIDNIGHT_STEP_TICKS)
        delta = ticks + BIOS_TICKS_PER_DAY - clock.lastTicks;
    clock.lastTicks = ticks;
    for (uint32_t left = delta; left != 0;) {
        const uint32_t step = left < TICKS_PER_STEP ? left : TICKS_PER_STEP;
        left -= step;
        clock.millis += step * TICK_WHOLE_MILLIS;
        clock.remainder += step * TICK_REMAINDER;
        clock.millis += clock.remainder / TICK_DIVISOR;
        clock.remainder %= TICK_DIVISOR;
    }
    return clock.millis;
}

void DisableInterrupts() { asm volatile("cli" : : : "memory"); }

void EnableInterrupts() { asm volatile("sti" : : : "memory"); }

FarAddress GetIntVector(uint8_t vector) { return DosGetVector(vector); }

void SetIntVector(uint8_t vector, FarAddress handler) { DosSetVector(vector, handler); }

FarAddress InterruptRoutineAddress(InterruptRoutine routine) {
    static void (*const stubs[DOS_ROUTINE_SLOTS])() = {DosRoutineStub0, DosRoutineStub1, DosRoutineStub2,
                                                       DosRoutineStub3};
    if (routine == nullptr) return FarAddress{0, 0};
    int free = -1;
    for (int slot = 0; slot < DOS_ROUTINE_SLOTS; ++slot) {
        if (DosRoutineTable[slot] == routine) return FarAddress{ProgramSegment(), CodeOffset(stubs[slot])};
        if (DosRoutineTable[slot] == nullptr && free < 0) free = slot;
    }
    if (free < 0) {
        // A fault of the program, not of its input: no vector has been set with it yet.
        fputs("More interrupt routines than the runtime has entries for\n", stderr);
        exit(255);
    }
    DosRoutineTable[free] = routine;
    return FarAddress{ProgramSegment(), CodeOffset(stubs[free])};
}

// Without the services every static object lies in conventional memory at
// segment * 16 + offset, where the DMA controller reaches it.
PhysAddress PhysicalAddress(const volatile void* object) {
    PhysAddress locked;
    if (LockedPhysicalAddress(object, locked)) return locked;
    return PhysicalFromSegmentOffset(ProgramSegment(), static_cast<uint16_t>(reinterpret_cast<uintptr_t>(object)));
}

// The timer's interrupt comes 18.2 times a second, which bounds the halt.
void WaitForInterrupt() {
    if (!InterruptsEnabled()) return;
    asm volatile("hlt" : : : "memory");
    LetDosSeeBreak();
}

// STI lets the first interrupt in only after the instruction that follows
// it, so none can land between the two.
void EnableInterruptsAndWait() {
    asm volatile("sti\n\thlt" : : : "memory");
    LetDosSeeBreak();
}

uint32_t MonotonicMillis() { return AdvanceTickClock(Clock, FarReadDword(BIOS_DATA_SEGMENT, BIOS_TICK_COUNT)); }

FILE* OpenInputFile(const char* path) { return fopen(path, "rb"); }
