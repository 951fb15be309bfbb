// The assembly side of the interrupt entry (interrupts.S).
#pragma once

#include <cstdint>

#include "hw/hw.h"

constexpr int DOS_ROUTINE_SLOTS = 4;
constexpr uint16_t DOS_ROUTINE_STACK_BYTES = 1024;

extern "C" {
// The routine each stub calls; null for a free slot.
extern InterruptRoutine DosRoutineTable[DOS_ROUTINE_SLOTS];
// The private stack that every routine runs on.
extern uint8_t DosRoutineStack[DOS_ROUTINE_STACK_BYTES];
void DosRoutineStub0();
void DosRoutineStub1();
void DosRoutineStub2();
void DosRoutineStub3();

// INT 23h: sets DosBreakFlag. INT 24h: fails the DOS call.
void DosBreakHandler();
void DosCriticalErrorHandler();
extern volatile uint8_t DosBreakFlag;
}
