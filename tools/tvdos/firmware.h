// tvdos's BIOS and DOS: C++ that runs where the program enters the ROM's
// handlers. The BIOS keeps the tick count at 0040:006Ch on IRQ 0 and
// leaves every hardware interrupt to the machine's BIOS handler (which ends
// the timer's, and ends and masks any other); the host's break is
// Ctrl-Break, for which it raises INT 1Bh. DOS is a table of the INT 21h
// services, one function each, that read their registers and write their
// results, refusing with the carry set and DOS's error code; it checks for
// a break as BREAK=OFF does, and ends a program as DOS does, through the
// termination address at INT 22h with the PSP's vectors put back. Each of
// the host's break signals is a Ctrl-Break of its own, and waits at most
// kBreakBound for the program to take it.
#pragma once

#include <sys/types.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "sim/processor.h"
#include "terminal/terminal.h"
#include "tools/tvdos/critical_error.h"
#include "tools/tvdos/dos_path.h"
#include "tools/tvdos/dos_time.h"
#include "tools/tvdos/drive_space.h"

namespace tvdos {

class VirtualDma;

// The DOS that the program meets.
struct DosSettings {
    uint8_t major = 5;  // as INT 21h function 30h reports it
    uint8_t minor = 0;
    std::optional<CriticalErrorPlan> critical_error;
};

// "MAJOR.MINOR" in decimal, for --dos-version: false for anything else.
bool ParseDosVersion(const std::string& text, DosSettings& settings);

class Firmware final : public sim::Processor::Firmware {
public:
    static constexpr uint16_t kBiosDataSegment = 0x0040;
    static constexpr uint16_t kTickCount = 0x006C;
    static constexpr uint16_t kMidnightFlag = 0x0070;
    // A day of ticks at 1193182 / 65536 Hz.
    static constexpr uint32_t kTicksPerDay = 0x1800B0;
    static constexpr int kHandles = 20;

    // DOS's data: the stack a terminated program's termination address gets.
    static constexpr sim::FarPtr kParentStack{0x0050, 0x00C0};

    // How long a host's signal may wait for the program to take it (its own
    // INT 1Bh handler, or DOS's ^C at a DOS call), and a request to end
    // (any break signal but SIGINT) for the program's end.
    static constexpr std::chrono::milliseconds kBreakBound{1000};

    // The memory manager, when there is one, serves INT 4Bh; the program's
    // keys come from keyboard.
    explicit Firmware(Drive drive, DosSettings settings = {}, VirtualDma* memory_manager = nullptr,
                      DriveSpace space = DriveSpace(), terminal::Keyboard& keyboard = terminal::StandardInput());
    ~Firmware() override;
    Firmware(const Firmware&) = delete;
    Firmware& operator=(const Firmware&) = delete;

    void call(uint8_t vector, sim::Processor& cpu) override;
    void poll_host(sim::Processor& cpu) override;
    // DOS has loaded the program, whose PSP is at psp.
    void program_loaded(sim::Processor& cpu, uint16_t psp);

private:
    struct Handle {
        // console: DOS's CON (stdin and stdout); null: NUL.
        enum class Kind : uint8_t { closed, input, output, error_output, file, console, null } kind = Kind::closed;
        int fd = -1;
        uint32_t position = 0;
        bool writable = false;
        bool readable = false;
        int64_t buffered_sector = DosTime::kNoSector;  // of the file, in DOS's buffer
    };
    using X86Registers = sim::X86Registers;
    using Service = void (Firmware::*)(sim::Processor&, sim::X86Registers&);
    // Where DOS looks for a break first, with BREAK=OFF: in the console
    // functions, and in a read or write of the console device.
    enum class BreakCheck : uint8_t { never, always, console_handle };
    struct Entry {
        uint8_t function;
        Service service;
        BreakCheck breaks;
    };

    void timer_tick(sim::Processor& cpu);
    void dos(sim::Processor& cpu);
    const Entry* entry_of(uint8_t function) const;
    void run(sim::Processor& cpu, sim::X86Registers& r, const Entry& entry);
    bool breaks_here(const Entry& entry, const sim::X86Registers& r);
    bool entered_by_int(const sim::Processor& cpu, const sim::X86Registers& r) const;
    bool raise_ctrl_break(sim::Processor& cpu);
    bool deliver_break(sim::Processor& cpu);
    void note_break_signal(int signal);
    void break_taken();
    bool stopped_by_second_signal(sim::Processor& cpu);
    void end_program(sim::Processor& cpu, sim::X86Registers& r, uint8_t code);
    void critical_error_answered(sim::Processor& cpu, sim::X86Registers& r);
    void ignore_transfer(sim::X86Registers& r);
    bool is_console(const Handle& h) const;
    void console_write(const uint8_t* bytes, size_t length, int fd);
    void fail(sim::X86Registers& r, DosError error);
    Handle* handle(uint16_t number);
    std::string read_path(sim::Processor& cpu, uint16_t segment, uint16_t offset, bool& ok);
    int open_handle(Handle::Kind kind, int fd, bool readable, bool writable);
    void open_device(X86Registers& r, DosDevice device, const std::string& path, bool readable, bool writable);
    bool read_console(sim::Processor& cpu, Handle& h, std::vector<uint8_t>& bytes, ssize_t& got);
    void write_to_file(Handle& h, const std::vector<uint8_t>& bytes, X86Registers& r);
    static DosTime time_of(const sim::Processor& cpu);
    void deliver_read(sim::Processor& cpu, Handle& h, const X86Registers& r, std::vector<uint8_t> bytes);

    void terminate(sim::Processor&, sim::X86Registers&);
    void output_character(sim::Processor&, sim::X86Registers&);
    void direct_console(sim::Processor&, sim::X86Registers&);
    void read_key_no_echo(sim::Processor&, sim::X86Registers&);
    void output_string(sim::Processor&, sim::X86Registers&);
    void input_status(sim::Processor&, sim::X86Registers&);
    void set_vector(sim::Processor&, sim::X86Registers&);
    void version(sim::Processor&, sim::X86Registers&);
    void get_vector(sim::Processor&, sim::X86Registers&);
    void create_file(sim::Processor&, sim::X86Registers&);
    void open_file(sim::Processor&, sim::X86Registers&);
    void open_path(sim::Processor&, sim::X86Registers&, bool create);
    void close_file(sim::Processor&, sim::X86Registers&);
    void read_file(sim::Processor&, sim::X86Registers&);
    void write_file(sim::Processor&, sim::X86Registers&);
    void seek_file(sim::Processor&, sim::X86Registers&);
    void device_control(sim::Processor&, sim::X86Registers&);
    void free_space(sim::Processor&, sim::X86Registers&);
    void exit_program(sim::Processor&, sim::X86Registers&);

    static const Entry kServices[];

    Drive drive_;
    DosSettings settings_;
    VirtualDma* memory_manager_;
    terminal::Keyboard& keyboard_;
    CriticalError critical_;
    DriveSpace space_;
    bool drive_full_told_ = false;
    std::array<Handle, kHandles> handles_{};
    uint16_t psp_ = 0;
    uint8_t return_code_ = 0;
    bool dos_break_pending_ = false;  // DOS's own INT 1Bh handler saw the break
    bool restartable_ = false;        // a break may be taken before the call under way
    // A console read that a break interrupted: its restart takes only what
    // is there.
    bool read_broken_ = false;
    // The host's break from its signal until the program takes it.
    int break_signal_ = 0;
    bool break_raised_ = false;  // INT 1Bh raised for it: a new signal is a second one
    std::optional<std::chrono::steady_clock::time_point> break_since_;
    int end_signal_ = 0;
    std::optional<std::chrono::steady_clock::time_point> end_since_;
    bool carry_ = false;
    bool diverted_ = false;  // the service left the registers set for elsewhere
};

}  // namespace tvdos
