// The hardware-access operations: everything the driver and the player know
// of the machine. hw/dos implements them in real mode with IN/OUT, CLI/STI,
// INT 21h and the BIOS; hw/host implements them on the simulated PC/AT.
#pragma once

#include <cstdint>
#include <cstdio>

using PortNumber = uint16_t;
using PortValue = uint8_t;

// An interrupt handler's address as the vector table holds it.
struct FarAddress {
    uint16_t segment;
    uint16_t offset;
};

// segment * 16 + offset: the low word, and bits 16-23 as a DMA page register takes them.
struct PhysAddress {
    uint16_t low;
    uint8_t page;
};

// A routine entered through the vector table. The platform frames it: every
// register saved, the program's data reachable, the direction flag clear, and
// the interrupt flag clear on entry. A routine that keeps it clear is never
// interrupted; one that sets it may be, by another routine framed on top of it.
using InterruptRoutine = void (*)();

// Exactly one byte-wide bus read per call, in program order; never merged,
// cached or left out (reads have effects, and some callers count them as delay).
PortValue PortRead(PortNumber port);

// Exactly one byte-wide bus write per call, in program order; only the low
// byte of value reaches the port.
void PortWrite(PortNumber port, unsigned value);

// No maskable interrupt is taken until EnableInterrupts. The pair does not nest.
void DisableInterrupts();

// Always enables, whatever the state before; restores nothing. Never called
// from an interrupt routine.
void EnableInterrupts();

// The whole far address that a vector holds now (DOS function 35h).
FarAddress GetIntVector(uint8_t vector);

// Installs a handler (DOS function 25h); in force when the call returns.
void SetIntVector(uint8_t vector, FarAddress handler);

// The far address of one of the program's interrupt routines, as SetIntVector
// takes it. The same routine always gives the same address.
FarAddress InterruptRoutineAddress(InterruptRoutine routine);

// The exact physical address of a byte of static storage: the carry out of
// the low word reaches the page. Storage that a DMA controller must reach is
// declared with DmaStorage; any other object has no place in physical memory
// and gives page 0xFF, low word 0xFFFF.
PhysAddress PhysicalAddress(const volatile void* object);

// Declares static storage that a DMA controller reads or writes. On DOS every
// static object already lies in conventional memory and this records nothing;
// the simulated machine places the storage where its machine file says before
// the program starts. Declare it at namespace scope, once per object.
struct DmaStorage {
    DmaStorage(void* base, uint32_t bytes) noexcept;
};

// HLT: gives up the processor until the next interrupt has been handled, or
// until a short, bounded stretch of time has passed without one, so that a
// caller can always re-check its own bound. With interrupts disabled, or in
// an interrupt routine, a bare HLT hangs the PC: never call it there. The DOS
// build then returns at once; the simulated machine stops the run with a
// fault, so that such a call shows.
void WaitForInterrupt();

// STI immediately followed by HLT, as one step: no interrupt is taken between
// the two, so a caller that tested for work with interrupts disabled cannot
// miss the interrupt that brings it. Returns with interrupts enabled, after
// the next interrupt has been handled or the same bounded stretch as
// WaitForInterrupt. Never called from an interrupt routine.
void EnableInterruptsAndWait();

// A monotonic clock in milliseconds for bounded waits; it wraps after 2^32 ms.
// Reading it takes the time of one bus access, so a loop that only reads the
// clock still sees it advance.
uint32_t MonotonicMillis();

// One key, without echo (DOS function 08h): keys typed earlier come first, in
// the order typed; a key without a character code gives 0 and, at the next
// call, its PC scan code. Waits until a key is there. When no key can ever
// come again (the end of a non-interactive input) it gives 'x', and after a
// break request it gives 'x' at once.
int ReadKeyNoEcho();

// True once the user has asked the program to end (Ctrl-C; on a host also
// SIGTERM and SIGHUP). Cheap; callers poll it in their waits.
bool BreakRequested();

// Opens a file for reading as raw bytes (fopen mode "rb"); null when it
// cannot be opened as a file, for whatever reason. Where the host's fopen
// would open a directory, a directory is refused too, as DOS refuses it.
FILE* OpenInputFile(const char* path);

// The program's entry point, called by the platform once the machine is up.
// Its result is the exit status (-1 reaches the shell as 255).
int ProgramMain(int argc, char** argv);

// The program's last step, which the DOS platform takes on every way out,
// after ProgramMain returned or in its place when DOS ended the program
// (the Abort of a critical error, a resident program's doing): puts back
// whatever the program still holds of the machine. Prints nothing, and is
// harmless after a normal end.
void ProgramShutdown();
