// tvdos's BIOS and DOS: C++ that runs where the program enters the ROM's
// handlers. The BIOS keeps the tick count at 0040:006Ch on IRQ 0 and
// leaves every hardware interrupt to the machine's BIOS handler (which ends
// the timer's, and ends and masks any other); DOS is a table of the
// INT 21h services, one function each, that read their registers and write
// their results, refusing with the carry set and DOS's error code.
#pragma once

#include <array>
#include <cstdint>
#include <cstdio>
#include <string>

#include "sim/processor.h"
#include "tools/tvdos/dos_path.h"

namespace tvdos {

class Firmware final : public sim::Processor::Firmware {
public:
    static constexpr uint16_t kBiosDataSegment = 0x0040;
    static constexpr uint16_t kTickCount = 0x006C;
    static constexpr uint16_t kMidnightFlag = 0x0070;
    // A day of ticks at 1193182 / 65536 Hz.
    static constexpr uint32_t kTicksPerDay = 0x1800B0;
    static constexpr int kHandles = 20;

    explicit Firmware(Drive drive);
    ~Firmware() override;
    Firmware(const Firmware&) = delete;
    Firmware& operator=(const Firmware&) = delete;

    void call(uint8_t vector, sim::Processor& cpu) override;

private:
    struct Handle {
        enum class Kind : uint8_t { closed, input, output, error_output, file } kind = Kind::closed;
        int fd = -1;
        uint32_t position = 0;
        bool writable = false;
        bool readable = false;
    };
    using Service = void (Firmware::*)(sim::Processor&, sim::X86Registers&);
    struct Entry {
        uint8_t function;
        Service service;
        bool checks_break;  // DOS looks for Ctrl-C first (BREAK=ON: every service but exit)
    };

    void timer_tick(sim::Processor& cpu);
    void dos(sim::Processor& cpu);
    bool deliver_break(sim::Processor& cpu);
    void console_write(const uint8_t* bytes, size_t length, int fd);
    void fail(sim::X86Registers& r, DosError error);
    Handle* handle(uint16_t number);
    std::string read_path(sim::Processor& cpu, uint16_t segment, uint16_t offset, bool& ok);
    int open_handle(int fd, bool readable, bool writable);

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
    void exit_program(sim::Processor&, sim::X86Registers&);

    static const Entry kServices[];

    Drive drive_;
    std::array<Handle, kHandles> handles_{};
    bool break_delivered_ = false;
    bool carry_ = false;
};

}  // namespace tvdos
