// The program's start after start.S has checked the processor, the DOS
// version and the memory and set up the segments, the stack and .bss:
// static constructors, the break and critical-error handlers and the
// termination address, the lock of the DMA storage, argc and argv from the
// PSP, ProgramMain; and every way out.
#include <cstdio>
#include <cstdlib>

#include "hw/dos/command_tail.h"
#include "hw/dos/dos_calls.h"
#include "hw/dos/far_memory.h"
#include "hw/dos/interrupts.h"
#include "hw/dos/runtime.h"
#include "hw/dos/virtual_dma.h"
#include "hw/hw.h"

extern "C" {
using Constructor = void (*)();
extern Constructor __init_array_start[];
extern Constructor __init_array_end[];
[[noreturn]] void DosStart();
}

namespace {

constexpr uint8_t VECTOR_CTRL_BREAK = 0x1B;
constexpr uint8_t VECTOR_TERMINATION = 0x22;
constexpr uint8_t VECTOR_BREAK = 0x23;
constexpr uint8_t VECTOR_CRITICAL_ERROR = 0x24;
constexpr uint16_t PSP_TERMINATION = 0x0A;  // offset, then segment
constexpr int EXIT_REFUSED = 255;
constexpr uint16_t PSP_TAIL_LENGTH = 0x80;
constexpr uint16_t PSP_TAIL = 0x81;
constexpr int TAIL_BYTES = 127;
// Words are separated by blanks, so a tail of 127 characters has at most 64.
constexpr int MAX_ARGUMENTS = 64;
constexpr int PATH_BYTES = 128;

FarAddress SavedBreakVector;
FarAddress SavedCtrlBreakVector;
FarAddress SavedCriticalErrorVector;
FarAddress SavedTermination;
bool TerminationInstalled = false;
bool VectorsInstalled = false;

char Tail[TAIL_BYTES + 1];
char ProgramPath[PATH_BYTES];
char* Arguments[1 + MAX_ARGUMENTS + 1];

FarAddress Here(void (*handler)()) {
    return FarAddress{ProgramSegment(), static_cast<uint16_t>(reinterpret_cast<uintptr_t>(handler))};
}

void RunConstructors() {
    for (Constructor* c = __init_array_start; c != __init_array_end; ++c) (*c)();
}

// argv[0]: the program's path, which DOS 3.0 and later put behind the
// environment; empty when there is none or it does not fit.
char* ReadProgramPath() {
    const uint16_t segment = EnvironmentSegment();
    const uint16_t end = segment != 0 ? EnvironmentEndOffset(segment) : 0;
    if (end == 0 || FarReadWord(segment, end) == 0) return ProgramPath;
    const uint16_t start = static_cast<uint16_t>(end + 2);
    for (int i = 0; i < PATH_BYTES; ++i) {
        ProgramPath[i] = static_cast<char>(FarReadByte(segment, static_cast<uint16_t>(start + i)));
        if (ProgramPath[i] == '\0') return ProgramPath;
    }
    ProgramPath[0] = '\0';
    return ProgramPath;
}

// The command tail as DOS left it in the PSP, split into words.
int ReadArguments() {
    const uint16_t segment = ProgramSegment();
    int length = FarReadByte(segment, PSP_TAIL_LENGTH);
    if (length > TAIL_BYTES) length = TAIL_BYTES;
    int used = 0;
    for (; used < length; ++used) {
        const char c = static_cast<char>(FarReadByte(segment, static_cast<uint16_t>(PSP_TAIL + used)));
        if (c == '\r') break;
        Tail[used] = c;
    }
    Tail[used] = '\0';
    Arguments[0] = ReadProgramPath();
    const int argc = 1 + SplitCommandTail(Tail, Arguments + 1, MAX_ARGUMENTS);
    Arguments[argc] = nullptr;
    return argc;
}

FarAddress ReadTermination() {
    const uint16_t psp = ProgramSegment();
    return FarAddress{FarReadWord(psp, PSP_TERMINATION + 2), FarReadWord(psp, PSP_TERMINATION)};
}

void WriteTermination(FarAddress address) {
    const uint16_t psp = ProgramSegment();
    FarWriteWord(psp, PSP_TERMINATION, address.offset);
    FarWriteWord(psp, PSP_TERMINATION + 2, address.segment);
}

}  // namespace

// The termination address first: from then on no end that DOS decides on
// bypasses the way out.
void InstallRuntimeVectors() {
    SavedTermination = ReadTermination();
    DosParentTermination[0] = SavedTermination.offset;
    DosParentTermination[1] = SavedTermination.segment;
    WriteTermination(Here(DosTerminationEntry));
    TerminationInstalled = true;
    SavedBreakVector = DosGetVector(VECTOR_BREAK);
    SavedCtrlBreakVector = DosGetVector(VECTOR_CTRL_BREAK);
    SavedCriticalErrorVector = DosGetVector(VECTOR_CRITICAL_ERROR);
    VectorsInstalled = true;
    DosSetVector(VECTOR_BREAK, Here(DosBreakHandler));
    DosSetVector(VECTOR_CTRL_BREAK, Here(DosBreakHandler));
    DosSetVector(VECTOR_CRITICAL_ERROR, Here(DosCriticalErrorHandler));
}

void RestoreRuntimeVectors() {
    if (VectorsInstalled) {
        DosSetVector(VECTOR_CRITICAL_ERROR, SavedCriticalErrorVector);
        DosSetVector(VECTOR_CTRL_BREAK, SavedCtrlBreakVector);
        DosSetVector(VECTOR_BREAK, SavedBreakVector);
        VectorsInstalled = false;
    }
    if (TerminationInstalled) {
        WriteTermination(SavedTermination);
        TerminationInstalled = false;
    }
}

void LeaveProgram() {
    ProgramShutdown();
    UnlockDmaStorage();
    RestoreRuntimeVectors();
}

// DOS ended the program and came to its termination address, having set
// INT 22h from PSP:0Ah, which named the entry: that goes back too.
void DosTerminated() {
    const bool installed = TerminationInstalled;
    LeaveProgram();
    if (installed) DosSetVector(VECTOR_TERMINATION, SavedTermination);
}

void DosStart() {
    RunConstructors();
    InstallRuntimeVectors();
    if (const uint8_t error = LockDmaStorage(); error != 0) {
        printf("\t\aVirtual DMA Services Lock Failed, Error %02xh\n\n", error);
        exit(EXIT_REFUSED);
    }
    const int argc = ReadArguments();
    exit(ProgramMain(argc, Arguments));
}
