// Keys and break requests on DOS. DOS notices Ctrl-C and Ctrl-Break only
// inside its console calls, where it runs INT 23h; the runtime's handler of
// INT 23h only sets DosBreakFlag, so every wait asks DOS for the input
// status and then looks at the flag.
#include "hw/dos/dos_calls.h"
#include "hw/dos/dos_hw.h"
#include "hw/dos/interrupts.h"
#include "hw/hw.h"

namespace {

constexpr int KEY_EXIT = 'x';
constexpr uint16_t HANDLE_STDIN = 0;

enum class Input : uint8_t { unknown, console, other };
Input StandardInput = Input::unknown;

// The keyboard, or a file or another device that stdin was redirected from.
bool InputIsConsole() {
    if (StandardInput == Input::unknown) {
        uint16_t info = 0;
        const bool console = DosDeviceInformation(HANDLE_STDIN, info) && (info & DOS_DEVICE_IS_DEVICE) != 0 &&
                             (info & DOS_DEVICE_CONSOLE_INPUT) != 0;
        StandardInput = console ? Input::console : Input::other;
    }
    return StandardInput == Input::console;
}

// Redirected input: each byte is one key, and the end of it is "x".
int ReadInputByte() {
    uint8_t byte = 0;
    uint16_t got = 0;
    if (!DosRead(HANDLE_STDIN, &byte, 1, got) || got == 0) return KEY_EXIT;
    return byte;
}

}  // namespace

void LetDosSeeBreak() {
    if (InputIsConsole()) (void)DosInputReady();
}

bool BreakRequested() { return DosBreakFlag != 0; }

// Function 08h only once a key is there: DOS restarts a call that INT 23h
// returned from, so a blocking 08h would wait on past a Ctrl-C.
int ReadKeyNoEcho() {
    if (BreakRequested()) return KEY_EXIT;
    if (!InputIsConsole()) {
        const int key = ReadInputByte();
        return BreakRequested() ? KEY_EXIT : key;
    }
    for (;;) {
        const bool ready = DosInputReady();
        if (BreakRequested()) return KEY_EXIT;
        if (ready) {
            const int key = DosReadKeyNoEcho();
            return BreakRequested() ? KEY_EXIT : key;
        }
        WaitForInterrupt();
    }
}
