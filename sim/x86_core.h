// An x86 instruction engine in real mode over the machine's physical memory,
// behind a small interface of our own so that nothing outside
// x86_core_unicorn.cpp sees the emulation library. The engine only executes
// instructions; interrupts, time and the firmware are the processor's
// (sim/processor.h), which it calls back at every instruction boundary and
// for every port access.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "sim/cpu_model.h"
#include "sim/memory_view.h"

namespace sim {

struct X86Registers {
    uint16_t ax = 0, bx = 0, cx = 0, dx = 0, si = 0, di = 0, bp = 0, sp = 0;
    uint16_t cs = 0, ds = 0, es = 0, ss = 0, fs = 0, gs = 0;
    uint16_t ip = 0, flags = 0;
};

namespace x86_flags {
constexpr uint16_t kCarry = 0x0001;
constexpr uint16_t kZero = 0x0040;
constexpr uint16_t kTrap = 0x0100;
constexpr uint16_t kInterrupt = 0x0200;
constexpr uint16_t kDirection = 0x0400;
// Bit 1 always reads 1.
constexpr uint16_t kReserved = 0x0002;
}  // namespace x86_flags

class X86Core {
public:
    // What the engine asks of the processor around it.
    class Host {
    public:
        virtual ~Host() = default;
        // Before the instruction at this linear address executes: true stops
        // the run there, with the instruction not executed.
        virtual bool at_boundary(uint32_t linear) = 0;
        // One byte-wide port access; wider IN and OUT come as several.
        virtual uint8_t port_in(uint16_t port) = 0;
        virtual void port_out(uint16_t port, uint8_t value) = 0;
    };

    enum class Stop : uint8_t {
        count,               // ran the number of instructions asked for
        boundary,            // Host::at_boundary asked to stop
        halt,                // executed HLT; CS:IP is the next instruction
        interrupt,           // INT n, INT3, INTO or a fault: vector() says which; not yet taken
        invalid_instruction, // CS:IP is the instruction, which this engine or model does not have
        memory_fault,        // an access outside the mapped memory
    };

    virtual ~X86Core() = default;

    // Runs from CS:IP for at most count instructions.
    virtual Stop run(uint64_t count) = 0;
    // The vector of the last Stop::interrupt.
    virtual uint8_t vector() const = 0;
    // Instructions executed since creation.
    virtual uint64_t executed() const = 0;

    virtual X86Registers registers() const = 0;
    virtual void set_registers(const X86Registers& r) = 0;
    virtual uint16_t flags() const = 0;
    virtual void set_flags(uint16_t flags) = 0;

    // An engine over the memory the view shows, which it executes in place
    // (the same bytes, never a copy), with the first 64 KB seen again above
    // 1 MB as on a PC whose address line 20 is off; as the model, with its
    // instructions only and its FLAGS as PUSHF stores them. The engine keeps
    // translations of the code it has run: bytes that others write (the
    // firmware, DMA) are data, never instructions already executed. nullptr
    // and one line in error when the library cannot provide one.
    static std::unique_ptr<X86Core> create(const MemoryView& view, Host& host, CpuModel model, std::string& error);
};

}  // namespace sim
