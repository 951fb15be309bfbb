// An x86 instruction engine in real mode over the machine's physical memory,
// behind a small interface of our own so that nothing outside
// x86_core_unicorn.cpp sees the emulation library. The engine only executes
// instructions; interrupts, time and the firmware are the processor's
// (sim/processor.h), which it calls back at every instruction boundary and
// for every port access. Whatever the program's bytes, the engine keeps the
// process alive and its memory bounded: an encoding it cannot translate is
// an invalid instruction, and code that keeps changing costs time, never
// more memory.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "sim/cpu_model.h"
#include "sim/memory_view.h"
#include "sim/x86_decode.h"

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

// CR0's protection enable and paging bits.
constexpr uint32_t kCr0ProtectionEnable = 0x00000001;
constexpr uint32_t kCr0Paging = 0x80000000;

class X86Core {
public:
    // What the engine asks of the processor around it.
    class Host {
    public:
        // Boundaries that the engine lets pass without at_boundary(), as the
        // host sets them: while time is before until, for an instruction
        // that lies in [first, end) and whose opcode, after any prefixes,
        // followed (set once, before the first run) does not mark. Each
        // such boundary adds step to time and keeps the last two
        // boundaries' places, as at_boundary() would.
        struct QuietBoundaries {
            int64_t time = 0;
            int64_t until = INT64_MIN;
            int64_t step = 0;
            uint32_t first = 0, end = 0;
            const bool* followed = nullptr;  // 256 opcodes
            uint32_t last = 0, previous = 0;
            uint16_t last_segment = 0, previous_segment = 0;
            bool passes(uint32_t address, uint32_t length) const {
                return time < until && length <= kMaxInstructionBytes && address >= first && address + length <= end;
            }
            void pass(uint32_t address) {
                if (address != last) {
                    previous = last;
                    previous_segment = last_segment;
                    last = address;
                }
                time += step;
            }
        };
        QuietBoundaries quiet;

        virtual ~Host() = default;
        // Before the instruction at this linear address, of length bytes,
        // executes: true stops the run there, with the instruction not
        // executed.
        virtual bool at_boundary(uint32_t linear, uint32_t length) = 0;
        // One byte-wide port access; wider IN and OUT come as several.
        virtual uint8_t port_in(uint16_t port) = 0;
        virtual void port_out(uint16_t port, uint8_t value) = 0;
        // The program stored bytes at linear up, inside a range that
        // watch_stores() asked for.
        virtual void stored(uint32_t /*linear*/, uint32_t /*bytes*/) {}

        // A loop that only reads ports and counts a register down to zero,
        // just after one of its IN instructions: [first, end) linear, its
        // instructions ending with the jump back at back, each iteration
        // width bytes read from port up, the same each time.
        struct ReadLoop {
            uint32_t first = 0, end = 0, back = 0;
            uint16_t port = 0;
            uint8_t width = 1;
            uint8_t instructions = 0;
            uint64_t most = 0;  // iterations that the count and the run leave
        };
        // How many of its next iterations, at most loop.most, pass at once:
        // the host gives them their time and whatever else they do, and the
        // engine their count. Only where each of their boundaries and reads
        // would change nothing but the time; 0 runs them one by one.
        virtual uint64_t repeat_read_loop(const ReadLoop& /*loop*/) { return 0; }
    };

    // Linear addresses [first, end).
    struct Range {
        uint32_t first = 0;
        uint32_t end = 0;
        bool operator==(const Range&) const = default;
    };

    enum class Stop : uint8_t {
        count,                // ran the number of instructions asked for
        boundary,             // Host::at_boundary asked to stop
        halt,                 // executed HLT; CS:IP is the next instruction
        interrupt,            // INT n, INT3, INTO or a fault: vector() says which; not yet taken
        invalid_instruction,  // CS:IP is the instruction, which the model or a 386 refuses
        core_failed,          // the engine could not go on (no memory for it)
        memory_fault,         // an access outside the mapped memory: for a fetch
                              // (a jump past FFFFh), EIP is where it went
    };

    virtual ~X86Core() = default;

    // Runs from CS:IP for at most count instructions.
    virtual Stop run(uint64_t count) = 0;
    // The vector of the last Stop::interrupt.
    virtual uint8_t vector() const = 0;
    // Instructions executed since creation.
    virtual uint64_t executed() const = 0;

    virtual X86Registers registers() const = 0;
    // Single registers, for what the processor checks between instructions.
    virtual uint16_t code_segment() const = 0;
    // All 32 bits of EIP: after a jump past offset FFFFh it holds more than IP.
    virtual uint32_t instruction_pointer() const = 0;
    virtual uint32_t control_register0() const = 0;
    virtual void set_registers(const X86Registers& r) = 0;
    virtual uint16_t flags() const = 0;
    virtual void set_flags(uint16_t flags) = 0;

    // Bytes at [linear, linear + bytes) were written by others than the
    // program's own stores (the firmware, DMA): code translated from them
    // before is dropped, so that the next execution there runs what is there
    // now.
    virtual void invalidate(uint32_t linear, uint32_t bytes) = 0;

    // The program's stores into these ranges, and only those, are told to
    // Host::stored from the next instruction on; they replace the ranges
    // asked for before (none: no store is told).
    virtual void watch_stores(const std::vector<Range>& ranges) = 0;

    // An engine over the memory the view shows, which it executes in place
    // (the same bytes, never a copy), with the first 64 KB seen again above
    // 1 MB as on a PC whose address line 20 is off; as the model, with its
    // instructions only and its FLAGS as PUSHF stores them. The engine keeps
    // translations of the code it has run, which the program's own stores
    // drop and which invalidate() drops for other writers. nullptr and one
    // line in error when the library cannot provide one; where the engine
    // starts only later (below) and cannot, that run ends in core_failed.
    //
    // The 386 model runs code interpreted first, and the engine translates
    // only where the program's path begins (a jump's, call's, return's or
    // interrupt's target, a run's start) once the code there has executed
    // cold_runs times (at most 65535; more: never): most of a program runs
    // a few times, and translating it would cost far more than executing
    // it. Which of the two executes an instruction changes nothing but the
    // time it takes here; the engine starts when it is first needed. A
    // block costs some hundreds of interpreted instructions to translate,
    // and the engine's start some ten thousand, which a loop that has run
    // 4096 times wins back soon; the setup and the waits of a program rarely
    // run that often.
    static constexpr uint64_t kColdRuns = 4096;
    static constexpr uint64_t kTranslateAll = 0;
    static constexpr uint64_t kInterpretAll = UINT64_MAX;
    static std::unique_ptr<X86Core> create(const MemoryView& view, Host& host, CpuModel model, std::string& error,
                                           uint64_t cold_runs = kColdRuns);
};

}  // namespace sim
