// The host's terminal as a DOS program's console: break signals, and keys
// read the way DOS function 08h gives them. On a terminal the input is raw
// and unechoed from the first key wait until RestoreConsole, so that keys
// typed during a play are neither echoed nor held back until a line is
// complete; off a terminal every byte of stdin is one key and the end of the
// input reads as 'x'.
#include "terminal/terminal.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <iterator>

#include "terminal/keys.h"

namespace terminal {

namespace {

constexpr int KEY_WHEN_NONE_CAN_COME = 'x';
// How long the rest of an escape sequence may take to arrive.
constexpr int ESCAPE_WAIT_MS = 100;

constexpr int KEYBOARD = STDIN_FILENO;

// Written by the signal handler: the signal of the first break request,
// and under KeepSecondBreaks, one that came while it was pending.
std::atomic<int> BreakSignal{0};
std::atomic<int> SecondBreak{0};
std::atomic<bool> SecondBreakKept{false};

// The break signals' own pipe: the handler writes a byte into it, so that a
// wait that polls it ends even when the signal came just before the wait
// began, or went to another thread, which neither interrupts.
int BreakPipe[2] = {-1, -1};

void WakeTheWaits() {
    const int savedErrno = errno;
    const char byte = 0;
    if (BreakPipe[1] >= 0 && write(BreakPipe[1], &byte, 1) < 0) {
        // full: a wait has bytes enough to wake to
    }
    errno = savedErrno;
}

// Above the standard descriptors, which may be closed yet: OpenStandardDescriptors
// puts /dev/null there.
int AboveStandardDescriptors(int fd) {
    if (fd < 0 || fd > STDERR_FILENO) return fd;
    const int moved = fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    close(fd);
    return moved;
}

void OpenBreakPipe() {
    int ends[2];
    if (pipe2(ends, O_NONBLOCK | O_CLOEXEC) != 0) return;
    BreakPipe[0] = AboveStandardDescriptors(ends[0]);
    BreakPipe[1] = AboveStandardDescriptors(ends[1]);
}

void DrainBreakPipe() {
    char bytes[64];
    while (BreakPipe[0] >= 0 && read(BreakPipe[0], bytes, sizeof bytes) > 0) {}
}

// The terminal as found and as raw mode has it; read by the signal
// handlers, so set before raw mode. Raw mode is ours from the first key wait
// until the terminal is put back for good; a suspension lends the terminal
// back for its length only.
struct termios SavedTerminal;
struct termios RawTerminal;
std::atomic<bool> TerminalRaw{false};

struct KeyQueue {
    uint8_t bytes[MAX_SEQUENCE_BYTES];  // read from the terminal, not yet decoded
    size_t byteCount;
    uint8_t codes[2];  // decoded, not yet handed out
    int codeCount;
    int codeNext;
    bool inputEnded;
};
KeyQueue Keys;

void PutTerminalBack() {
    if (TerminalRaw.exchange(false)) (void)tcsetattr(KEYBOARD, TCSANOW, &SavedTerminal);
}

// Signals that end a run as a break does: stop, close, report. SIGPIPE:
// nobody reads the output any more. SIGXCPU: the soft CPU limit, which is
// there to let a program end cleanly before the hard one.
constexpr int BREAK_SIGNALS[] = {SIGINT,  SIGTERM, SIGHUP,    SIGPIPE, SIGUSR1,
                                 SIGUSR2, SIGALRM, SIGVTALRM, SIGPROF, SIGXCPU};

void OnBreakSignal(int number) {
    int expected = 0;
    if (BreakSignal.compare_exchange_strong(expected, number)) {
        WakeTheWaits();
        return;
    }
    // Every write to a closed stdout raises SIGPIPE again: that is no second
    // request, the first one is still being served.
    if (number == SIGPIPE) return;
    if (SecondBreakKept.load()) {
        SecondBreak.store(number);
        WakeTheWaits();
        return;
    }
    // A second request while the first is being served: the program is not
    // answering, so end it at once, leaving the terminal usable.
    PutTerminalBack();
    std::signal(number, SIG_DFL);
    std::raise(number);
}

// Signals that keep their meaning: the program still dies of them (with a
// core where they ask for one), but with the terminal put back. SIGQUIT is
// the user's request for a core; SIGTRAP and SIGSYS come from debuggers and
// system-call filters.
constexpr int FATAL_SIGNALS[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT, SIGQUIT, SIGTRAP, SIGSYS};
struct sigaction FatalPrevious[std::size(FATAL_SIGNALS)];

bool IsFault(int number, const siginfo_t* info) {
    const bool faultSignal = number == SIGSEGV || number == SIGBUS || number == SIGFPE || number == SIGILL;
    return faultSignal && info != nullptr && info->si_code > 0;  // raised by the CPU, not sent
}

// Puts the terminal back, hands the signal to whoever had it before (the
// default, or a sanitizer), and lets it go on.
void OnFatalSignal(int number, siginfo_t* info, void*) {
    PutTerminalBack();
    for (size_t i = 0; i < std::size(FATAL_SIGNALS); ++i)
        if (FATAL_SIGNALS[i] == number) (void)sigaction(number, &FatalPrevious[i], nullptr);
    // A fault comes back when its instruction runs again; any other signal
    // is raised once more.
    if (!IsFault(number, info)) std::raise(number);
}

void InstallStopHandler();

// Ctrl-Z is a key in raw mode, so a stop request comes from kill: the
// terminal goes back as found while the program is stopped.
void OnStopSignal(int) {
    const int savedErrno = errno;
    if (TerminalRaw.load()) (void)tcsetattr(KEYBOARD, TCSANOW, &SavedTerminal);
    struct sigaction stop {};
    stop.sa_handler = SIG_DFL;
    sigemptyset(&stop.sa_mask);
    (void)sigaction(SIGTSTP, &stop, nullptr);
    sigset_t tstp;
    sigemptyset(&tstp);
    sigaddset(&tstp, SIGTSTP);
    (void)pthread_sigmask(SIG_UNBLOCK, &tstp, nullptr);
    (void)std::raise(SIGTSTP);  // stopped here until SIGCONT
    (void)pthread_sigmask(SIG_BLOCK, &tstp, nullptr);
    InstallStopHandler();
    errno = savedErrno;
}

// Raw mode back on continue, once the terminal is ours: continued in the
// background, the program is stopped at its next key read until it is
// brought to the front, which continues it again.
void OnContinueSignal(int) {
    const int savedErrno = errno;
    const pid_t front = tcgetpgrp(KEYBOARD);
    if (TerminalRaw.load() && (front < 0 || front == getpgrp())) (void)tcsetattr(KEYBOARD, TCSANOW, &RawTerminal);
    errno = savedErrno;
}

void InstallStopHandler() {
    struct sigaction stop {};
    stop.sa_handler = OnStopSignal;
    sigemptyset(&stop.sa_mask);
    (void)sigaction(SIGTSTP, &stop, nullptr);
}

void EnterRawMode() {
    if (TerminalRaw.load() || tcgetattr(KEYBOARD, &SavedTerminal) != 0) return;
    struct termios raw = SavedTerminal;
    raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO | ECHONL | IEXTEN);
    raw.c_iflag &= ~static_cast<tcflag_t>(ICRNL | INLCR | IGNCR | IXON);
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    // Ctrl-Z and Ctrl-\ are keys, as on DOS; Ctrl-C stays the break request.
    raw.c_cc[VSUSP] = _POSIX_VDISABLE;
    raw.c_cc[VQUIT] = _POSIX_VDISABLE;
    RawTerminal = raw;
    TerminalRaw.store(true);
    if (tcsetattr(KEYBOARD, TCSANOW, &raw) != 0) TerminalRaw.store(false);
}

// Waits up to timeoutMs (-1: for ever) for input: 1 ready, 0 timed out, -1 stop.
int WaitForInput(int timeoutMs) { return WaitUnlessBreak(KEYBOARD, POLLIN, timeoutMs); }

// One byte of input: 1 when read, 0 at the end of input or on a break. The
// wait comes first: a break that came before a blocking read began would
// not end the read.
int ReadInputByte(uint8_t& byte) {
    for (;;) {
        if (WaitForInput(-1) < 0) return 0;
        ssize_t got = read(KEYBOARD, &byte, 1);
        if (got == 1) return 1;
        if (got < 0 && errno == EINTR && !BreakRequested()) continue;
        // An inherited O_NONBLOCK, and another reader took the key first: no
        // key yet is no end of the input.
        if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) continue;
        if (got <= 0 && !BreakRequested()) Keys.inputEnded = true;
        return 0;
    }
}

void DropDecodedBytes(size_t consumed) {
    memmove(Keys.bytes, Keys.bytes + consumed, Keys.byteCount - consumed);
    Keys.byteCount -= consumed;
}

// Reads and decodes until one key is queued; false at the end of input or
// on a break request.
bool QueueTerminalKey() {
    for (;;) {
        KeyDecode decoded = DecodeTerminalKey(Keys.bytes, Keys.byteCount, false);
        if (decoded.consumed == 0 && Keys.byteCount > 0) {
            int ready = WaitForInput(ESCAPE_WAIT_MS);
            if (ready < 0) return false;
            if (ready == 0) decoded = DecodeTerminalKey(Keys.bytes, Keys.byteCount, true);
        }
        if (decoded.consumed > 0) {
            DropDecodedBytes(decoded.consumed);
            memcpy(Keys.codes, decoded.codes, sizeof Keys.codes);
            Keys.codeCount = decoded.count;
            Keys.codeNext = 0;
            return true;
        }
        uint8_t byte = 0;
        if (ReadInputByte(byte) == 0) return false;
        Keys.bytes[Keys.byteCount++] = byte;
    }
}

int ReadTerminalKey() {
    EnterRawMode();
    if (!QueueTerminalKey()) return KEY_WHEN_NONE_CAN_COME;
    return Keys.codes[Keys.codeNext++];
}

int ReadPlainKey() {
    uint8_t byte = 0;
    if (ReadInputByte(byte) == 0) return KEY_WHEN_NONE_CAN_COME;
    return byte;
}

}  // namespace

void InstallConsole() {
    static bool installed = false;
    if (installed) return;  // a second time would take our own handlers for the previous ones
    installed = true;
    // Without the pipe (no descriptors left) a wait still ends with a break
    // that interrupts it.
    OpenBreakPipe();
    struct sigaction action {};
    action.sa_handler = OnBreakSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;  // no SA_RESTART: a blocked read returns to look at the flag
    for (int number : BREAK_SIGNALS) (void)sigaction(number, &action, nullptr);

    struct sigaction fatal {};
    fatal.sa_sigaction = OnFatalSignal;
    sigemptyset(&fatal.sa_mask);
    fatal.sa_flags = SA_SIGINFO;
    for (size_t i = 0; i < std::size(FATAL_SIGNALS); ++i) (void)sigaction(FATAL_SIGNALS[i], &fatal, &FatalPrevious[i]);

    // A file past the size limit: the write fails with EFBIG, which is
    // reported like any other failed write, instead of killing the run.
    (void)std::signal(SIGXFSZ, SIG_IGN);

    InstallStopHandler();
    struct sigaction resume {};
    resume.sa_handler = OnContinueSignal;
    sigemptyset(&resume.sa_mask);
    (void)sigaction(SIGCONT, &resume, nullptr);
    (void)std::atexit(RestoreConsole);
}

void RestoreConsole() { PutTerminalBack(); }

bool BreakRequested() { return BreakSignal.load(std::memory_order_relaxed) != 0; }

int BreakDescriptor() { return BreakPipe[0]; }

int WaitUnlessBreak(int fd, short events, int timeoutMs) {
    for (;;) {
        if (BreakRequested()) return -1;
        struct pollfd ready[2] = {{fd, events, 0}, {BreakPipe[0], POLLIN, 0}};
        const int result = poll(ready, 2, timeoutMs);
        if (result < 0 && errno != EINTR) return -1;
        if (ready[1].revents != 0) DrainBreakPipe();
        if (BreakRequested()) return -1;
        if (result == 0) return 0;
        if (result > 0 && ready[0].revents != 0) return 1;
    }
}

void KeepSecondBreaks() { SecondBreakKept.store(true); }

int BreakSignalNumber() { return BreakSignal.load(std::memory_order_relaxed); }

int SecondBreakSignal() { return SecondBreak.load(std::memory_order_relaxed); }

// A signal just before this is served with the pending one; one just
// after is a new break.
void ServeBreak() {
    DrainBreakPipe();
    BreakSignal.store(0);
    SecondBreak.store(0);
}

namespace {

// Standard input as the keyboard.
class StandardInputKeyboard final : public Keyboard {
public:
    int ReadKey() override;
    bool KeyWaiting() override;
    bool BreakRequested() const override { return terminal::BreakRequested(); }
};

bool StandardInputKeyboard::KeyWaiting() {
    if (BreakRequested() || Keys.inputEnded || Keys.codeNext < Keys.codeCount || Keys.byteCount > 0) return true;
    if (isatty(KEYBOARD)) EnterRawMode();
    return WaitForInput(0) > 0;
}

int StandardInputKeyboard::ReadKey() {
    if (BreakRequested() || Keys.inputEnded) return KEY_WHEN_NONE_CAN_COME;
    if (Keys.codeNext < Keys.codeCount) return Keys.codes[Keys.codeNext++];
    if (isatty(KEYBOARD)) return ReadTerminalKey();
    return ReadPlainKey();
}

}  // namespace

Keyboard& StandardInput() {
    static StandardInputKeyboard keyboard;
    return keyboard;
}

}  // namespace terminal
