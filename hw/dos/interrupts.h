// The assembly side of the interrupt entry (interrupts.S) and of the
// termination address (termination.S).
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

// INT 23h and INT 1Bh: set DosBreakFlag. INT 24h: fails the DOS call where
// DOS allows it, else aborts the program.
void DosBreakHandler();
void DosCriticalErrorHandler();
extern volatile uint8_t DosBreakFlag;

// The termination address that PSP:0Ah names while the program runs. It
// calls DosTerminated on the program's stack from DosStackTop, then jumps
// on to DosParentTermination (offset, segment).
void DosTerminationEntry();
void DosTerminated();
extern uint16_t DosParentTermination[2];
extern uint32_t DosStackTop;
}
