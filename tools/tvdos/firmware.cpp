#include "tools/tvdos/firmware.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <vector>

#include "tools/tvdos/virtual_dma.h"

namespace tvdos {

using sim::Processor;
using sim::X86Registers;
namespace flags = sim::x86_flags;

namespace {

constexpr uint8_t kDivideErrorVector = 0x00;
constexpr uint8_t kTimerVector = 0x08;
constexpr uint8_t kCtrlBreakVector = 0x1B;
constexpr uint8_t kTerminateVector = 0x20;
constexpr uint8_t kDosVector = 0x21;
constexpr uint8_t kTerminationAddress = 0x22;
constexpr uint8_t kBreakVector = 0x23;
constexpr uint8_t kCriticalErrorVector = 0x24;
constexpr uint8_t kUserTickVector = 0x1C;
constexpr uint8_t kVdsVector = 0x4B;
constexpr uint8_t kCriticalErrorFail = 3;

// The PSP's copies of the vectors 22h to 24h, which DOS puts back at the end.
constexpr uint16_t kPspTerminationAddress = 0x0A;
constexpr uint8_t kPspVectors = 3;
// A program that DOS ends (Ctrl-C, Abort) leaves this return code.
constexpr uint8_t kEndedByDos = 0;
constexpr uint8_t kMaxVersionPart = 99;

constexpr uint16_t kOemFF = 0xFF00;

// INT 21h 44h/00h: the console device (input, output, special, not at end,
// device), the null device (NUL, device) and a file on drive C: (number 2).
constexpr uint16_t kConsoleDeviceInfo = 0x80D3;
constexpr uint16_t kNullDeviceInfo = 0x8084;
constexpr uint16_t kFileOnDriveC = 0x0002;

// INT 21h 36h: DL 0 is the default drive, 3 is C:; AX FFFFh for any other.
constexpr uint8_t kDefaultDrive = 0, kDriveC = 3;
constexpr uint16_t kInvalidDrive = 0xFFFF;

constexpr uint8_t kKeyNone = 0xFF;  // 06h: DL FF asks for input

uint8_t high(uint16_t v) { return static_cast<uint8_t>(v >> 8); }
uint8_t low(uint16_t v) { return static_cast<uint8_t>(v); }
void set_low(uint16_t& reg, uint8_t v) { reg = static_cast<uint16_t>((reg & 0xFF00) | v); }

bool hardware_vector(uint8_t v) { return (v >= 0x08 && v <= 0x0F) || (v >= 0x70 && v <= 0x77); }

std::string SignalName(int signal) {
    const char* abbreviation = sigabbrev_np(signal);
    return abbreviation ? std::string("SIG") + abbreviation : "signal " + std::to_string(signal);
}

bool version_part(const std::string& text, uint8_t& part) {
    if (text.empty() || text.size() > 2) return false;
    for (char c : text)
        if (c < '0' || c > '9') return false;
    part = static_cast<uint8_t>(std::stoi(text));
    return part <= kMaxVersionPart;
}

}  // namespace

bool ParseDosVersion(const std::string& text, DosSettings& settings) {
    const size_t dot = text.find('.');
    uint8_t major = 0, minor = 0;
    if (dot == std::string::npos || !version_part(text.substr(0, dot), major) ||
        !version_part(text.substr(dot + 1), minor) || major == 0)
        return false;
    settings.major = major;
    settings.minor = minor;
    return true;
}

const Firmware::Entry Firmware::kServices[] = {
    {0x00, &Firmware::terminate, BreakCheck::never},           {0x02, &Firmware::output_character, BreakCheck::always},
    {0x06, &Firmware::direct_console, BreakCheck::never},      {0x08, &Firmware::read_key_no_echo, BreakCheck::always},
    {0x09, &Firmware::output_string, BreakCheck::always},      {0x0B, &Firmware::input_status, BreakCheck::always},
    {0x25, &Firmware::set_vector, BreakCheck::never},          {0x30, &Firmware::version, BreakCheck::never},
    {0x35, &Firmware::get_vector, BreakCheck::never},          {0x36, &Firmware::free_space, BreakCheck::never},
    {0x3C, &Firmware::create_file, BreakCheck::never},         {0x3D, &Firmware::open_file, BreakCheck::never},
    {0x3E, &Firmware::close_file, BreakCheck::never},          {0x3F, &Firmware::read_file, BreakCheck::console_handle},
    {0x40, &Firmware::write_file, BreakCheck::console_handle}, {0x42, &Firmware::seek_file, BreakCheck::never},
    {0x44, &Firmware::device_control, BreakCheck::never},      {0x4C, &Firmware::exit_program, BreakCheck::never},
};

Firmware::Firmware(Drive drive, DosSettings settings, VirtualDma* memory_manager, DriveSpace space,
                   terminal::Keyboard& keyboard)
    : drive_(std::move(drive)),
      settings_(settings),
      memory_manager_(memory_manager),
      keyboard_(keyboard),
      critical_(settings.critical_error),
      space_(space) {
    handles_[0] = Handle{Handle::Kind::input, STDIN_FILENO, 0, false, true};
    handles_[1] = Handle{Handle::Kind::output, STDOUT_FILENO, 0, true, false};
    handles_[2] = Handle{Handle::Kind::error_output, STDERR_FILENO, 0, true, false};
}

Firmware::~Firmware() {
    for (Handle& h : handles_)
        if (h.kind == Handle::Kind::file) close(h.fd);
}

void Firmware::program_loaded(Processor& cpu, uint16_t psp) {
    psp_ = psp;
    critical_.install(cpu);
}

void Firmware::call(uint8_t vector, Processor& cpu) {
    if (vector == kTimerVector) timer_tick(cpu);
    if (hardware_vector(vector)) {
        cpu.machine().bios_end_of_interrupt(vector);
        restartable_ = true;  // the interrupted instruction goes on after the handler
        if (vector == kTimerVector) raise_ctrl_break(cpu);
        return;
    }
    switch (vector) {
        case kTerminateVector:
        case kBreakVector: {  // DOS's own INT 23h ends the program
            X86Registers r = cpu.registers();
            end_program(cpu, r, vector == kBreakVector ? kEndedByDos : 0);
            cpu.set_registers(r);
            return;
        }
        case kTerminationAddress: cpu.exit(return_code_); return;  // the program has ended
        case kDosVector: dos(cpu); return;
        case kCtrlBreakVector: dos_break_pending_ = true; return;  // DOS's own handler: ^C at the next check
        case kVdsVector:
            if (memory_manager_) {
                memory_manager_->service(cpu);
                return;
            }
            break;
        case kCriticalErrorVector: {
            X86Registers r = cpu.registers();
            set_low(r.ax, kCriticalErrorFail);
            cpu.set_registers(r);
            return;
        }
        case kUserTickVector: return;
        case kDivideErrorVector: cpu.fault("divide error"); return;
        default: break;
    }
    char text[64];
    std::snprintf(text, sizeof text, "BIOS service INT %02Xh is not provided", vector);
    cpu.fault(text);
}

// The BIOS's IRQ 0: one more tick since midnight, and a new day at 1800B0h.
void Firmware::timer_tick(Processor& cpu) {
    uint32_t ticks = cpu.read16(kBiosDataSegment, kTickCount) | uint32_t{cpu.read16(kBiosDataSegment, kTickCount + 2)}
                                                                    << 16;
    if (++ticks >= kTicksPerDay) {
        ticks = 0;
        cpu.write8(kBiosDataSegment, kMidnightFlag, 1);
    }
    cpu.write16(kBiosDataSegment, kTickCount, static_cast<uint16_t>(ticks));
    cpu.write16(kBiosDataSegment, kTickCount + 2, static_cast<uint16_t>(ticks >> 16));
}

void Firmware::dos(Processor& cpu) {
    X86Registers r = cpu.registers();
    if (critical_.returning(r)) return critical_error_answered(cpu, r);
    // A break is taken before the call, which then runs again: only where the
    // call is an INT 21h of its own (a resident hook may have called DOS
    // with a far call instead), and, for the keyboard's interrupt, only with
    // interrupts enabled.
    restartable_ = entered_by_int(cpu, r);
    const uint16_t caller_flags = cpu.read16(r.ss, static_cast<uint16_t>(r.sp + 4));
    if ((caller_flags & flags::kInterrupt) && raise_ctrl_break(cpu)) return;
    const uint8_t function = high(r.ax);
    const Entry* entry = entry_of(function);
    if (!entry) {
        char text[64];
        std::snprintf(text, sizeof text, "DOS service INT 21h function %02Xh is not provided", function);
        cpu.fault(text);
        return;
    }
    if (breaks_here(*entry, r) && deliver_break(cpu)) return;
    run(cpu, r, *entry);
}

// The frame on the stack returns to just past the INT 21h that the processor took.
bool Firmware::entered_by_int(const Processor& cpu, const X86Registers& r) const {
    constexpr uint16_t kIntBytes = 2;
    const sim::FarPtr site = cpu.call_site();
    return cpu.read16(r.ss, r.sp) == static_cast<uint16_t>(site.offset + kIntBytes) &&
           cpu.read16(r.ss, static_cast<uint16_t>(r.sp + 2)) == site.segment;
}

const Firmware::Entry* Firmware::entry_of(uint8_t function) const {
    for (const Entry& e : kServices)
        if (e.function == function) return &e;
    return nullptr;
}

void Firmware::run(Processor& cpu, X86Registers& r, const Entry& entry) {
    carry_ = false;
    diverted_ = false;
    (this->*entry.service)(cpu, r);
    cpu.set_registers(r);
    if (!diverted_) cpu.take_time(time_of(cpu).call());
    if (!diverted_) cpu.set_caller_flags(flags::kCarry, carry_);
}

bool Firmware::breaks_here(const Entry& entry, const X86Registers& r) {
    if (entry.breaks != BreakCheck::console_handle) return entry.breaks == BreakCheck::always;
    const Handle* h = handle(r.bx);
    return h && is_console(*h);
}

// The keyboard, the terminal when stdin is one, and the screen: stdout and
// stderr, wherever the host sends them.
bool Firmware::is_console(const Handle& h) const {
    return h.kind == Handle::Kind::output || h.kind == Handle::Kind::error_output || h.kind == Handle::Kind::console ||
           (h.kind == Handle::Kind::input && isatty(h.fd));
}

// The host's break is Ctrl-Break: the BIOS's keyboard handler raises INT 1Bh,
// and the interrupted code goes on after its IRET. Each signal is a break
// of its own; a program that hooked INT 1Bh takes it there, else DOS's
// handler leaves it to the next break check.
bool Firmware::raise_ctrl_break(Processor& cpu) {
    if (!keyboard_.BreakRequested() || !restartable_) return false;
    if (stopped_by_second_signal(cpu)) return true;
    note_break_signal(terminal::BreakSignalNumber());
    terminal::ServeBreak();
    break_raised_ = true;
    if (cpu.machine().get_vector(kCtrlBreakVector) != sim::Bios::handler(kCtrlBreakVector)) break_taken();
    cpu.restart_and_raise(kCtrlBreakVector);
    return true;
}

// A break that DOS's own INT 1Bh handler saw: DOS shows ^C and runs INT 23h,
// whose IRET brings the program back into the call it made.
bool Firmware::deliver_break(Processor& cpu) {
    if (!dos_break_pending_ || !restartable_) return false;
    dos_break_pending_ = false;
    break_taken();
    static const uint8_t kEcho[] = {'^', 'C', '\r', '\n'};
    console_write(kEcho, sizeof kEcho, STDOUT_FILENO);
    cpu.restart_and_raise(kBreakVector);
    return true;
}

// A break signal the firmware has seen; any but SIGINT asks for the end of
// the run too, which the program has kBreakBound to reach.
void Firmware::note_break_signal(int signal) {
    if (!break_signal_) {
        break_signal_ = signal;
        break_since_ = std::chrono::steady_clock::now();
    }
    if (signal != SIGINT && !end_since_) {
        end_signal_ = signal;
        end_since_ = std::chrono::steady_clock::now();
    }
}

void Firmware::break_taken() {
    break_signal_ = 0;
    break_raised_ = false;
    break_since_.reset();
}

// A signal that comes while a break waits: one the program did not take
// yet, or whose INT 1Bh DOS's handler has left to the next break check.
bool Firmware::stopped_by_second_signal(Processor& cpu) {
    const int signal = terminal::BreakSignalNumber();
    const int second = terminal::SecondBreakSignal() ? terminal::SecondBreakSignal() : break_raised_ ? signal : 0;
    if (!second) return false;
    if (signal && !break_signal_) note_break_signal(signal);
    cpu.stop(second == break_signal_
                 ? "a second " + SignalName(second) + " before the program took the first"
                 : SignalName(second) + " before the program took the " + SignalName(break_signal_));
    return true;
}

// A signal waits kBreakBound for the program to take it, a request to end
// as long for the end; one more while a break waits stops the machine at
// once.
void Firmware::poll_host(Processor& cpu) {
    if (stopped_by_second_signal(cpu)) return;
    if (const int signal = terminal::BreakSignalNumber()) note_break_signal(signal);
    if (!break_since_ && !end_since_) return;
    const auto now = std::chrono::steady_clock::now();
    if (break_since_ && now - *break_since_ > kBreakBound)
        return cpu.stop(SignalName(break_signal_) + " and no DOS call within 1 s to take it");
    if (end_since_ && now - *end_since_ > kBreakBound)
        cpu.stop(SignalName(end_signal_) + " and the program did not end within 1 s");
}

// As DOS ends a program: the return code kept, the vectors 22h to 24h put
// back from the PSP, and the termination address entered on DOS's own stack
// (through the frame that the firmware's IRET takes).
void Firmware::end_program(Processor& cpu, X86Registers& r, uint8_t code) {
    return_code_ = code;
    for (uint8_t i = 0; i < kPspVectors; ++i) {
        const auto at = static_cast<uint16_t>(kPspTerminationAddress + 4 * i);
        cpu.machine().set_vector(static_cast<uint8_t>(kTerminationAddress + i),
                                 sim::FarPtr{cpu.read16(psp_, static_cast<uint16_t>(at + 2)), cpu.read16(psp_, at)});
    }
    const sim::FarPtr to = cpu.machine().get_vector(kTerminationAddress);
    r.ss = kParentStack.segment;
    r.sp = static_cast<uint16_t>(kParentStack.offset - 6);
    cpu.write16(r.ss, r.sp, to.offset);
    cpu.write16(r.ss, static_cast<uint16_t>(r.sp + 2), to.segment);
    cpu.write16(r.ss, static_cast<uint16_t>(r.sp + 4), flags::kInterrupt | flags::kReserved);
    diverted_ = true;
}

// Back from the program's INT 24h handler, in the call that met the error.
void Firmware::critical_error_answered(Processor& cpu, X86Registers& r) {
    const CriticalError::Action action = critical_.take_answer(cpu, r);
    carry_ = false;
    diverted_ = false;
    switch (action) {
        case CriticalError::Action::retry:
            if (const Entry* entry = entry_of(high(r.ax))) return run(cpu, r, *entry);
            break;
        case CriticalError::Action::ignore: ignore_transfer(r); break;
        case CriticalError::Action::fail: fail(r, DosError::fail_on_int24); break;
        case CriticalError::Action::abort: end_program(cpu, r, kEndedByDos); break;
    }
    cpu.set_registers(r);
    if (!diverted_) cpu.set_caller_flags(flags::kCarry, carry_);
}

// Ignore: DOS goes on as if the read or write had moved every byte; the
// buffer keeps what it held.
void Firmware::ignore_transfer(X86Registers& r) {
    if (Handle* h = handle(r.bx)) h->position += r.cx;
    r.ax = r.cx;
}

void Firmware::console_write(const uint8_t* bytes, size_t length, int fd) {
    while (length > 0) {
        const ssize_t put = ::write(fd, bytes, length);
        // A reader that does not read blocks the write until a break.
        if (put < 0 && errno == EINTR && !keyboard_.BreakRequested()) continue;
        if (put <= 0) return;  // nobody reads the console any more
        bytes += put;
        length -= static_cast<size_t>(put);
    }
}

void Firmware::fail(X86Registers& r, DosError error) {
    r.ax = static_cast<uint16_t>(error);
    carry_ = true;
}

Firmware::Handle* Firmware::handle(uint16_t number) {
    if (number >= handles_.size() || handles_[number].kind == Handle::Kind::closed) return nullptr;
    return &handles_[number];
}

std::string Firmware::read_path(Processor& cpu, uint16_t segment, uint16_t offset, bool& ok) {
    std::string path;
    for (size_t i = 0; i < kMaxDosPath; ++i) {
        const uint8_t c = cpu.read8(segment, static_cast<uint16_t>(offset + i));
        if (c == 0) {
            ok = true;
            return path;
        }
        path += static_cast<char>(c);
    }
    ok = false;
    return path;
}

int Firmware::open_handle(Handle::Kind kind, int fd, bool readable, bool writable) {
    for (size_t n = 0; n < handles_.size(); ++n)
        if (handles_[n].kind == Handle::Kind::closed) {
            handles_[n] = Handle{kind, fd, 0, writable, readable};
            return static_cast<int>(n);
        }
    if (fd >= 0) close(fd);
    return -1;
}

// ---- the services ---------------------------------------------------------------

void Firmware::terminate(Processor& cpu, X86Registers& r) { end_program(cpu, r, 0); }

void Firmware::exit_program(Processor& cpu, X86Registers& r) { end_program(cpu, r, low(r.ax)); }

void Firmware::output_character(Processor&, X86Registers& r) {
    const uint8_t c = low(r.dx);
    console_write(&c, 1, STDOUT_FILENO);
    set_low(r.ax, c);
}

void Firmware::direct_console(Processor& cpu, X86Registers& r) {
    if (low(r.dx) != kKeyNone) {
        output_character(cpu, r);
        return;
    }
    const bool ready = keyboard_.KeyWaiting();
    set_low(r.ax, ready ? static_cast<uint8_t>(keyboard_.ReadKey()) : 0);
    cpu.set_caller_flags(flags::kZero, !ready);
}

// A break while the key wait blocks: INT 1Bh, then the wait again.
void Firmware::read_key_no_echo(Processor& cpu, X86Registers& r) {
    const int key = keyboard_.ReadKey();
    cpu.waited_for_input();
    if (raise_ctrl_break(cpu)) return;
    set_low(r.ax, static_cast<uint8_t>(key));
}

void Firmware::output_string(Processor& cpu, X86Registers& r) {
    std::vector<uint8_t> text;
    for (uint32_t i = 0; i < 0x10000; ++i) {
        const uint8_t c = cpu.read8(r.ds, static_cast<uint16_t>(r.dx + i));
        if (c == '$') break;
        text.push_back(c);
    }
    console_write(text.data(), text.size(), STDOUT_FILENO);
    cpu.take_time(time_of(cpu).copy(text.size()));
    set_low(r.ax, '$');
}

void Firmware::input_status(Processor&, X86Registers& r) { set_low(r.ax, keyboard_.KeyWaiting() ? 0xFF : 0x00); }

void Firmware::set_vector(Processor& cpu, X86Registers& r) {
    cpu.machine().set_vector(low(r.ax), sim::FarPtr{r.ds, r.dx});
}

void Firmware::get_vector(Processor& cpu, X86Registers& r) {
    const sim::FarPtr p = cpu.machine().get_vector(low(r.ax));
    r.es = p.segment;
    r.bx = p.offset;
}

void Firmware::version(Processor&, X86Registers& r) {
    r.ax = static_cast<uint16_t>(settings_.minor << 8 | settings_.major);
    r.bx = kOemFF;
    r.cx = 0;
}

void Firmware::create_file(Processor& cpu, X86Registers& r) { open_path(cpu, r, true); }

void Firmware::open_file(Processor& cpu, X86Registers& r) { open_path(cpu, r, false); }

void Firmware::open_path(Processor& cpu, X86Registers& r, bool create) {
    const uint8_t access = low(r.ax) & 7;
    if (!create && access > 2) return fail(r, DosError::invalid_access);
    bool ok = false;
    const std::string path = read_path(cpu, r.ds, r.dx, ok);
    if (!ok) return fail(r, DosError::path_not_found);
    const bool readable = create || access != 1;
    const bool writable = create || access != 0;
    const Drive::Access how = create                 ? Drive::Access::create
                              : readable && writable ? Drive::Access::read_write
                              : writable             ? Drive::Access::write
                                                     : Drive::Access::read;
    const Drive::Opened opened = drive_.open(path, how, space_.room_for_entry());
    if (opened.outside) std::fprintf(stderr, "tvdos: \"%s\" lies outside drive C:, refused\n", path.c_str());
    if (opened.linked)
        std::fprintf(stderr, "tvdos: \"%s\" has other names on the host (a hard link), refused\n", path.c_str());
    if (opened.error != DosError::none) return fail(r, opened.error);
    if (opened.device != DosDevice::none) return open_device(r, opened.device, path, readable, writable);
    if (opened.created) space_.entry_made();
    space_.resized(opened.emptied, 0);
    const int number = open_handle(Handle::Kind::file, opened.fd, readable, writable);
    if (number < 0) return fail(r, DosError::too_many_open_files);
    r.ax = static_cast<uint16_t>(number);
}

// CON and NUL as DOS has them; the other devices of DOS are not there.
void Firmware::open_device(X86Registers& r, DosDevice device, const std::string& path, bool readable, bool writable) {
    if (device == DosDevice::other) {
        std::fprintf(stderr, "tvdos: \"%s\" names a DOS device that tvdos does not provide, refused\n", path.c_str());
        return fail(r, DosError::access_denied);
    }
    const Handle::Kind kind = device == DosDevice::console ? Handle::Kind::console : Handle::Kind::null;
    const int number = open_handle(kind, -1, readable, writable);
    if (number < 0) return fail(r, DosError::too_many_open_files);
    r.ax = static_cast<uint16_t>(number);
}

void Firmware::close_file(Processor&, X86Registers& r) {
    Handle* h = handle(r.bx);
    if (!h) return fail(r, DosError::invalid_handle);
    if (h->kind == Handle::Kind::file) close(h->fd);
    *h = Handle{};
}

// The console's input: what is typed, up to the count; a break while the
// read waits brings INT 1Bh and then this call again, which takes only what
// is there. False when the break was raised.
bool Firmware::read_console(Processor& cpu, Handle& h, std::vector<uint8_t>& bytes, ssize_t& got) {
    const int fd = h.kind == Handle::Kind::console ? STDIN_FILENO : h.fd;
    got = 0;
    if (bytes.empty()) return true;
    if (read_broken_) {
        read_broken_ = false;
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 0) <= 0) return true;
    }
    got = ::read(fd, bytes.data(), bytes.size());
    while (got < 0 && errno == EINTR && !keyboard_.BreakRequested()) got = ::read(fd, bytes.data(), bytes.size());
    cpu.waited_for_input();
    if (got < 0 && keyboard_.BreakRequested() && raise_ctrl_break(cpu)) {
        read_broken_ = true;
        return false;
    }
    return true;
}

void Firmware::read_file(Processor& cpu, X86Registers& r) {
    Handle* h = handle(r.bx);
    if (!h) return fail(r, DosError::invalid_handle);
    if (!h->readable) return fail(r, DosError::access_denied);
    if (h->kind == Handle::Kind::file && critical_.strikes()) {
        critical_.enter_handler(cpu, r);
        diverted_ = true;
        return;
    }
    std::vector<uint8_t> bytes(r.cx);
    ssize_t got = 0;
    if (h->kind == Handle::Kind::file) {
        // Nothing lies past the largest file DOS has.
        got = h->position > DriveSpace::kMaxFileBytes ? 0 : pread(h->fd, bytes.data(), bytes.size(), h->position);
    } else if (h->kind != Handle::Kind::null && !read_console(cpu, *h, bytes, got)) {
        return;
    }
    if (got < 0) return fail(r, DosError::access_denied);
    bytes.resize(static_cast<size_t>(got));
    deliver_read(cpu, *h, r, std::move(bytes));
    if (h->kind == Handle::Kind::file) h->position += static_cast<uint32_t>(got);
    r.ax = static_cast<uint16_t>(got);
}

DosTime Firmware::time_of(const Processor& cpu) { return DosTime(cpu.machine().config(), cpu.instruction_time()); }

// The bytes reach the program's buffer when the transfer's time is over.
void Firmware::deliver_read(Processor& cpu, Handle& h, const X86Registers& r, std::vector<uint8_t> bytes) {
    const DosTime time = time_of(cpu);
    const sim::Nanos cost = h.kind == Handle::Kind::file
                                ? time.file_transfer(h.position, bytes.size(), h.buffered_sector)
                                : time.copy(bytes.size());
    if (cost == 0) {
        cpu.write_block(r.ds, r.dx, bytes.data(), bytes.size());
        return;
    }
    cpu.take_time(cost, [&cpu, segment = r.ds, offset = r.dx, data = std::move(bytes)] {
        cpu.write_block(segment, offset, data.data(), data.size());
    });
}

void Firmware::write_file(Processor& cpu, X86Registers& r) {
    Handle* h = handle(r.bx);
    if (!h) return fail(r, DosError::invalid_handle);
    if (!h->writable) return fail(r, DosError::access_denied);
    if (h->kind == Handle::Kind::file && critical_.strikes()) {
        critical_.enter_handler(cpu, r);
        diverted_ = true;
        return;
    }
    std::vector<uint8_t> bytes(r.cx);
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = cpu.read8(r.ds, static_cast<uint16_t>(r.dx + i));
    const DosTime time = time_of(cpu);
    cpu.take_time(h->kind == Handle::Kind::file ? time.file_transfer(h->position, bytes.size(), h->buffered_sector)
                                                : time.copy(bytes.size()));
    if (h->kind == Handle::Kind::null) {
        r.ax = r.cx;
        return;
    }
    if (h->kind != Handle::Kind::file) {
        console_write(bytes.data(), bytes.size(), h->kind == Handle::Kind::console ? STDOUT_FILENO : h->fd);
        r.ax = r.cx;
        return;
    }
    write_to_file(*h, bytes, r);
}

// Within DOS's limits: a file grows to 2 GB - 1 at most (a write past it is
// refused), and to what the drive has free (a write takes what fits, and
// AX tells how much: the disk is full).
void Firmware::write_to_file(Handle& h, const std::vector<uint8_t>& bytes, X86Registers& r) {
    struct stat st {};
    if (fstat(h.fd, &st) != 0) return fail(r, DosError::access_denied);
    const auto size = static_cast<uint64_t>(st.st_size);
    const uint64_t position = h.position;
    if (position + bytes.size() > DriveSpace::kMaxFileBytes) return fail(r, DosError::access_denied);
    // No bytes: the file ends here. DOS 5 reports success for an extension
    // that does not fit, and leaves the file as it was.
    if (bytes.empty()) {
        r.ax = 0;
        if (!space_.fits(size, position)) return;
        if (ftruncate(h.fd, static_cast<off_t>(position)) != 0) return fail(r, DosError::access_denied);
        space_.resized(size, position);
        return;
    }
    const uint32_t room = space_.writable(size, position, static_cast<uint32_t>(bytes.size()));
    if (room < bytes.size() && !drive_full_told_) {
        drive_full_told_ = true;
        std::fprintf(stderr, "tvdos: drive C: is full (%u clusters of %u bytes)\n", space_.total_clusters(),
                     space_.cluster_bytes());
    }
    ssize_t put = room == 0 ? 0 : pwrite(h.fd, bytes.data(), room, static_cast<off_t>(position));
    if (put < 0 && (errno == ENOSPC || errno == EFBIG)) put = 0;  // the host's disk is full
    if (put < 0) return fail(r, DosError::access_denied);
    space_.resized(size, std::max(size, position + static_cast<uint64_t>(put)));
    h.position += static_cast<uint32_t>(put);
    r.ax = static_cast<uint16_t>(put);
}

void Firmware::seek_file(Processor&, X86Registers& r) {
    Handle* h = handle(r.bx);
    if (!h) return fail(r, DosError::invalid_handle);
    const auto offset = static_cast<uint32_t>(r.cx) << 16 | r.dx;
    uint32_t base = 0;
    switch (low(r.ax)) {
        case 0: break;
        case 1: base = h->position; break;
        case 2: {
            struct stat st {};
            if (h->kind == Handle::Kind::file && fstat(h->fd, &st) == 0) base = static_cast<uint32_t>(st.st_size);
            break;
        }
        default: return fail(r, DosError::invalid_function);
    }
    // As on DOS the pointer wraps, and a read beyond the end gives nothing.
    if (h->kind == Handle::Kind::file) h->position = base + offset;
    const uint32_t position = h->kind == Handle::Kind::file ? h->position : 0;
    r.ax = static_cast<uint16_t>(position);
    r.dx = static_cast<uint16_t>(position >> 16);
}

void Firmware::device_control(Processor& cpu, X86Registers& r) {
    if (low(r.ax) != 0) {
        char text[64];
        std::snprintf(text, sizeof text, "DOS service INT 21h function 44h/%02Xh is not provided", low(r.ax));
        cpu.fault(text);
        return;
    }
    Handle* h = handle(r.bx);
    if (!h) return fail(r, DosError::invalid_handle);
    r.dx = h->kind == Handle::Kind::null ? kNullDeviceInfo : is_console(*h) ? kConsoleDeviceInfo : kFileOnDriveC;
    r.ax = r.dx;
}

// INT 21h 36h: drive C:'s geometry and what is free of it.
void Firmware::free_space(Processor&, X86Registers& r) {
    if (low(r.dx) != kDefaultDrive && low(r.dx) != kDriveC) {
        r.ax = kInvalidDrive;
        return;
    }
    r.ax = static_cast<uint16_t>(space_.cluster_bytes() / DriveSpace::kSectorBytes);
    r.bx = static_cast<uint16_t>(space_.free_clusters());
    r.cx = DriveSpace::kSectorBytes;
    r.dx = static_cast<uint16_t>(space_.total_clusters());
}

}  // namespace tvdos
