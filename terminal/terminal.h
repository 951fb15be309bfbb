// The host's terminal as a DOS program's console, apart from the simulated
// machine: break signals, the terminal's raw mode while the program waits
// for a key, the queue of keys typed ahead, and the watch on standard
// output. tvplay's platform layer maps ReadKeyNoEcho and BreakRequested
// (hw/hw.h) onto the keyboard; tvdos's DOS reads it directly.
#pragma once

#include <string>

namespace terminal {

// The keys a DOS program reads, as functions 08h and 0Bh give them.
class Keyboard {
public:
    virtual ~Keyboard() = default;
    // One key without echo: keys typed earlier first, a key without a
    // character code as 0 and then its PC scan code; waits for a key. 'x'
    // when no key can ever come (the end of a non-interactive input), and at
    // once after a break request.
    virtual int ReadKey() = 0;
    // Whether ReadKey would return at once: a key is queued or typed, or the
    // input has ended, or a break came. Never waits; on a terminal it enters
    // raw mode as the first key wait does.
    virtual bool KeyWaiting() = 0;
    // True once the user has asked the program to end.
    virtual bool BreakRequested() const = 0;
};

// Standard input as the keyboard: raw keys on a terminal, one key per byte
// otherwise, its end reading as 'x'.
Keyboard& StandardInput();

// True once a break signal came (Ctrl-C, SIGTERM, SIGHUP, SIGPIPE and the
// others InstallConsole lists). Cheap; waits poll it.
bool BreakRequested();

// A descriptor that becomes readable when a break signal comes, for a wait
// of another part to poll beside its own (never to read: the terminal's
// own waits drain it); -1 before InstallConsole.
int BreakDescriptor();

// Waits up to timeoutMs (-1: for ever) until fd is ready for events (poll's):
// 1 ready, 0 timed out, -1 on a break request, one that came before the
// wait began included, or when fd cannot be polled.
int WaitUnlessBreak(int fd, short events, int timeoutMs);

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

}  // namespace terminal
