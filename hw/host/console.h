// The host console behind ReadKeyNoEcho and BreakRequested (hw/hw.h): break
// signals, and the terminal's raw mode while the program waits for a key.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// Makes sure that descriptors 0, 1 and 2 are open, on /dev/null where they
// were closed, so that no file the run opens later is taken for stdin,
// stdout or stderr. Call before anything else is opened. False when even
// /dev/null cannot be opened.
bool OpenStandardDescriptors();

// Installs the signal handlers and registers RestoreConsole, so that every
// way out leaves the terminal as it was found: the break signals (SIGINT,
// SIGTERM, SIGHUP, SIGPIPE, SIGUSR1, SIGUSR2, SIGALRM, SIGVTALRM, SIGPROF,
// SIGXCPU) only note the request, and a blocked read returns; the signals
// that keep their meaning (crashes, SIGABRT, SIGQUIT, SIGTRAP, SIGSYS) put
// the terminal back and go on; SIGTSTP suspends with the terminal as found
// and SIGCONT takes raw mode back. Call first thing, once.
void InstallConsole();

// Puts the terminal back as InstallConsole found it. Idempotent.
void RestoreConsole();

// For a program that serves every break itself (tvdos, whose DOS runs the
// program's INT 23h for each): a break signal that comes while one is still
// pending is noted, not fatal. Call before InstallConsole.
void KeepSecondBreaks();
// The signal of the pending break (0: none), and of one that came after it.
int BreakSignalNumber();
int SecondBreakSignal();
// The pending break has been served: the next signal is a new one.
void ServeBreak();

// Sends stdout through a stream that keeps the reason of its first failed
// write, waits out a full non-blocking output, and finishes a write that a
// signal other than a break interrupted. Call once, before the first output.
void WatchStandardOutput();

// After the last output: what is left is flushed, and the first failure to
// write stdout comes back as one line ("cannot write standard output:
// REASON"). Empty when everything reached it, or when it failed only because
// its reader went away, which ends the run as a break.
std::string StandardOutputError();

// Whether ReadKeyNoEcho would return at once (DOS function 0Bh): a key is
// queued or typed, or the input has ended. Never waits; on a terminal it
// enters raw mode as the first key wait does.
bool KeyWaiting();

// The bytes a terminal sends for keys, turned into the codes DOS function 08h
// gives: one code for a key with a character, 0 and the PC scan code for a
// function or cursor key.
struct KeyDecode {
    size_t consumed;   // bytes used from the input; 0: wait for more bytes
    int count;         // codes produced, 1 or 2
    uint8_t codes[2];
};

// Decodes the key at the start of bytes[0..length). When the bytes may be the
// start of a longer escape sequence, returns consumed 0 unless inputPaused
// says that no further byte came in time; then a lone ESC is Escape and an
// unfinished sequence gives its bytes one key at a time.
KeyDecode DecodeTerminalKey(const uint8_t* bytes, size_t length, bool inputPaused);
