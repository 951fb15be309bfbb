// What the machine needs of whatever runs the program: the host's own code
// beside the machine (HostCpu, for tvplay) or the x86 core running from the
// machine's memory (Processor, for tvdos). The machine asks the same
// questions of either and branches on neither.
#pragma once

#include <cstdint>
#include <string>

namespace sim {

struct FarPtr {
    uint16_t segment = 0;
    uint16_t offset = 0;
    bool operator==(const FarPtr&) const = default;
    uint32_t packed() const { return uint32_t{segment} << 16 | offset; }
};

// What the two INTA cycles through the controller pair gave: the vector,
// and which in-service bits they set (-1 for none), so that the routine's
// return can be judged.
struct Delivery {
    uint8_t vector = 0;
    int master_line = -1;
    int slave_line = -1;
};

class ProcessorSide {
public:
    virtual ~ProcessorSide() = default;

    // IF: whether the CPU takes a request at all.
    virtual bool interrupt_flag() const = 0;
    // Whether the CPU samples INT at this moment: a request that falls while
    // it does was seen, and the acknowledge that follows finds the default
    // IR7. A CPU that samples only where it acknowledges at once never sees
    // a request come and go between two of those points.
    virtual bool samples_int() const { return interrupt_flag(); }
    // Inside an interrupt routine: the time that bus accesses ran ahead of
    // the host's is not slept off there.
    virtual bool in_routine() const = 0;

    // The interrupt vector table as the CPU reads it.
    virtual FarPtr vector(uint8_t n) const = 0;
    virtual void set_vector(uint8_t n, FarPtr p) = 0;

    // The controllers ask for an interrupt between two of the program's
    // operations. A CPU that takes interrupts there enters them now (true
    // when it took one, each routine run to its IRET); one that takes them
    // at its own instruction boundaries leaves them for those (false).
    virtual bool take_interrupts() = 0;

    // The DMA block that the codec's channel is programmed with, physical
    // bytes [first, end) (first == end: none), for a CPU whose stores the
    // machine cannot compare between operations: it tells its stores into
    // the block (Machine::cpu_stored).
    virtual void watch_stores(uint32_t /*first*/, uint32_t /*end*/) {}

    // The BIOS's handler under way ends with INT vector and its own IRET: the
    // program's handler that vector holds runs before the CPU is back in
    // the interrupted program.
    virtual void firmware_interrupt(uint8_t vector) = 0;

    // Where the CPU is, for the fault line ("CS:IP 1000:0101"); empty for a
    // CPU whose place the fault line does not need.
    virtual std::string location() const { return {}; }
};

}  // namespace sim
