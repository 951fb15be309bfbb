// The PC/AT's BIOS as the machine models it: the state in which it leaves
// the chips and the vector table before the program starts, and its own
// handlers of the hardware interrupts, which a program's vector reaches
// until the program sets its own.
#pragma once

#include <cstdint>

#include "sim/clock.h"
#include "sim/processor_side.h"

namespace sim {

class Board;
class Checker;
class PhysicalMemory;

class Bios {
public:
    // The BIOS's self test and DOS's boot: the chips came out of their
    // power-on reset this long before the program starts, at time 0, so a
    // codec INIT shorter than this is over when the program first looks.
    static constexpr Nanos kBootTime = 2'000'000'000;
    // The BIOS's handlers in its ROM: one entry per vector, 8 bytes apart.
    static constexpr uint16_t kSegment = 0xF000;
    static constexpr uint16_t kHandlerBase = 0x1000;
    static constexpr uint16_t kHandlerStride = 8;
    static FarPtr handler(uint8_t n) {
        return FarPtr{kSegment, static_cast<uint16_t>(kHandlerBase + kHandlerStride * n)};
    }

    // The ports as the BIOS's handlers reach them: bus cycles, which take
    // their time and show in the trace. And the CPU that runs them: the
    // vector table, and an INT n that a handler issues to a program's
    // handler (ProcessorSide::firmware_interrupt).
    class Bus {
    public:
        virtual ~Bus() = default;
        virtual uint8_t port_read(uint16_t port) = 0;
        virtual void port_write(uint16_t port, uint8_t value) = 0;
        virtual FarPtr vector(uint8_t n) const = 0;
        virtual void firmware_interrupt(uint8_t n) = 0;
    };

    Bios(Bus& bus, Checker& rules) : bus_(bus), rules_(rules) {}

    // From the chips' reset at the clock's start to the program's start at
    // time 0: the interrupt controllers programmed, the second DMA
    // controller's channel 4 set for the cascade, and the boot's time, in
    // which the codec's INIT runs out. Direct, as the BIOS's own accesses
    // come before anything the trace shows.
    void power_on(Board& board, Clock& clock);
    // Every vector at the BIOS's handler: an IRET in the ROM, where the
    // machine has memory there, for a CPU that executes it.
    void fill_vectors(ProcessorSide& cpu, PhysicalMemory& memory);
    // Timer channel 0 in mode 3 with the full count, 18.2 ticks a second, as
    // an AT BIOS leaves it, and its first request taken before the program
    // starts. Only a program in the machine's memory has a BIOS data area
    // whose tick count the interrupt keeps; tvplay's machine has no timer
    // running, so its trace holds its own interrupts alone.
    void start_timer(Board& board);

    // A CPU that finds the BIOS's own handler in vector runs it here (true);
    // false for any other handler.
    bool handles(uint8_t vector, FarPtr at);
    // The BIOS's handler of vector, for a CPU that runs the ROM's code
    // itself.
    void hardware_interrupt(uint8_t vector);
    // Inside a handler: the writes there are the BIOS's, not the program's.
    bool running() const { return running_; }

private:
    void timer_interrupt();
    void clock_interrupt();
    void redirected_irq2();
    void coprocessor_interrupt();
    void unexpected_interrupt(uint8_t vector);
    void issue_interrupt(uint8_t vector);
    void end_of_interrupt(uint16_t pic);

    Bus& bus_;
    Checker& rules_;
    bool running_ = false;
};

}  // namespace sim
