// The x86 core's first tier: real-mode instructions of the 386 executed one
// at a time over the core's memory, without translating them. Most code a
// program runs, it runs a few times (its start, its settings, its set-up),
// and translating such code costs far more than executing it; the core
// hands a block to the translating engine only once it has run often.
//
// For every instruction step() executes, the outcome is the engine's
// outcome for the same instruction: registers, every EFLAGS bit (the
// undefined ones too), memory, port accesses in their order, the vector and
// EIP of an interrupt. Whatever that would cost to match, step() leaves to
// the engine: it answers unsupported, having changed nothing.
#pragma once

#include <cstdint>

#include "sim/x86_decode.h"

namespace sim {

// The processor as the interpreter keeps it, in real mode: each segment's
// base is its selector * 16.
struct X86State {
    uint32_t gpr[8] = {};  // by their encoding: EAX, ECX, EDX, EBX, ESP, EBP, ESI, EDI
    uint32_t eip = 0;
    uint32_t eflags = 0x00000002;
    uint16_t sreg[6] = {};  // by their encoding: ES, CS, SS, DS, FS, GS
};

class X86Interpreter {
public:
    static constexpr uint32_t kPageBytes = 0x1000;
    // The first megabyte and its first 64 KB seen again above it.
    static constexpr uint32_t kPages = 0x110;

    // The memory it executes over, as the core keeps it.
    struct Memory {
        // Each linear page's host bytes; nullptr: no memory there.
        uint8_t* page[kPages] = {};
        // A store into the page is told to Bus::stored once it has landed.
        bool noted[kPages] = {};
    };

    class Bus {
    public:
        virtual ~Bus() = default;
        // Once step() knows that it executes the instruction at this linear
        // address, before it has changed anything: true stops there, with
        // nothing executed.
        virtual bool at_boundary(uint32_t linear, uint32_t length) = 0;
        // One byte-wide port access; wider ones come as several, the lowest
        // port first.
        virtual uint8_t port_in(uint16_t port) = 0;
        virtual void port_out(uint16_t port, uint8_t value) = 0;
        // The program stored bytes at linear up, in a noted page.
        virtual void stored(uint32_t linear, uint32_t bytes) = 0;
    };

    enum class Result : uint8_t {
        done,         // executed: EIP at the next instruction
        stopped,      // Bus::at_boundary stopped it: nothing changed
        unsupported,  // not one it executes: nothing changed, at_boundary not asked
        interrupt,    // INT n, INT3, INTO with OF set (EIP after it) or a divide
                      // error (EIP at the instruction); vector() says which; not taken
        halt,         // HLT executed: EIP after it
        memory_fault, // an access outside Memory: EIP at the instruction
    };

    X86Interpreter(const Memory& memory, Bus& bus) : memory_(memory), bus_(bus) {}

    // The instruction at CS:EIP, which insn describes (DecodeX86 of its bytes).
    // A REP string instruction takes a step an iteration, as the engine
    // counts them: EIP stays at it until a step finds the count run out (or
    // a comparison ends it). One begun right after an STI, MOV SS or POP SS
    // that step() executed leaves as its count runs out, as the engine's
    // does there.
    Result step(X86State& state, const X86Instruction& insn);
    // The vector of the last Result::interrupt.
    uint8_t vector() const { return vector_; }

private:
    const Memory& memory_;
    Bus& bus_;
    uint8_t vector_ = 0;
    // One past the linear address of the instruction after an STI, MOV SS
    // or POP SS that step() executed; 0: none. The engine ends a REP string
    // instruction there as its count runs out, not on a visit after.
    uint32_t shadow_ = 0;
};

}  // namespace sim
