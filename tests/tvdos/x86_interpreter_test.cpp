// The interpreter's side of its contract with the core (sim/x86_interpreter.h):
// when it asks for the boundary and what a stop leaves, what it refuses
// without asking, which stores it tells, the order of the bytes of a wide
// port access, its memory faults, the memory seen again above 1 MB, and the
// results that end a step. What each instruction computes is checked against
// the engine elsewhere.
#include "sim/x86_interpreter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

using sim::X86Instruction;
using sim::X86Interpreter;
using sim::X86State;
using Result = X86Interpreter::Result;

// The page size that memory_.page and memory_.noted are indexed by: linear 30300 falls in page
// 30h, at offset 300h.
constexpr uint32_t kPage = 0x1000;
constexpr uint32_t kFirstMegabyte = 0x100000;
// Indexes into gpr and sreg, which follow the processor's own encoding: 4 is SP, and 5, BP, is
// left out because no test here names it.
constexpr int kAx = 0, kCx = 1, kDx = 2, kBx = 3, kSp = 4, kSi = 6, kDi = 7;
constexpr int kEs = 0, kCs = 1, kSs = 2, kDs = 3;
constexpr uint16_t kCode = 0x1000;  // CS; the code at 1000:0100, linear 10100
constexpr uint32_t kStart = 0x0100;
constexpr uint32_t kStartLinear = 0x10100;

// Everything the interpreter asks of the bus, in order, as text.
class RecordingBus final : public X86Interpreter::Bus {
public:
    // Answers with stop, so a test chooses in advance whether the instruction may run. The linear
    // address is that of the instruction's first byte and the length counts its prefixes, so REP
    // STOSB at the start logs "boundary 10100 2".
    bool at_boundary(uint32_t linear, uint32_t length) override {
        log.push_back("boundary " + Hex(linear) + " " + std::to_string(length));
        // The core reads the processor's state here, as it was before the instruction.
        if (watched) seen = *watched;
        return stop;
    }
    // The value depends on the port, so the result in AL, AX or EAX shows which port supplied
    // which byte.
    uint8_t port_in(uint16_t port) override {
        log.push_back("in " + Hex(port));
        return static_cast<uint8_t>(0x40 + (port & 0xF));  // 3F8: 48, 3F9: 49, ...
    }
    void port_out(uint16_t port, uint8_t value) override { log.push_back("out " + Hex(port) + " " + Hex(value)); }
    void stored(uint32_t linear, uint32_t bytes) override {
        log.push_back("stored " + Hex(linear) + " " + std::to_string(bytes));
    }
    static std::string Hex(uint32_t v) {
        char text[16];
        std::snprintf(text, sizeof text, "%X", v);
        return text;
    }
    bool stop = false;
    std::vector<std::string> log;
    // While null, no copy is taken. A test that sets it can compare seen with its own copy from
    // before the step, and so detect a register changed ahead of the boundary.
    const X86State* watched = nullptr;
    X86State seen;
};

// The first megabyte, its first 64 KB seen again above it, and the
// instruction under test at 1000:0100.
class InterpreterTest : public ::testing::Test {
protected:
    // Members are built in the order they are declared, so memory_ and bus_ must stay above
    // interpreter_, which is built from them. The tests go on changing memory_ after this point
    // and expect the next step to see it.
    InterpreterTest() : ram_(kFirstMegabyte), interpreter_(memory_, bus_) {
        // The remainder folds the pages above 1 MB onto the start of ram_: page 100h gives 100000h
        // % 100000h = 0, and page 101h gives 1000h. Both pages then point at the same bytes, so a
        // store through one is read through the other.
        for (uint32_t p = 0; p < X86Interpreter::kPages; ++p)
            memory_.page[p] = ram_.data() + (p * kPage) % kFirstMegabyte;
        state_.sreg[kCs] = kCode;
        state_.eip = kStart;
        // The stack's top is linear 20200, in page 20h, away from the code in page 10h.
        state_.sreg[kSs] = 0x2000;
        state_.gpr[kSp] = 0x0200;
    }

    // Places the bytes at the current CS:EIP, so a test that moves either must do so before
    // calling this. The copy goes straight into ram_ and ignores memory_.page, and the decoder is
    // given just these bytes, not what follows them in memory. Addresses are not folded here:
    // CS:EIP plus the length has to end within the first megabyte.
    void code(const std::vector<uint8_t>& bytes) {
        std::memcpy(&ram_[(uint32_t{state_.sreg[kCs]} << 4) + state_.eip], bytes.data(), bytes.size());
        insn_ = sim::DecodeX86(bytes.data(), bytes.size());
    }
    // Runs the instruction last given to code(), wherever EIP now points. Calling it again without
    // code() is right just where EIP has stayed on that instruction, as in a repeat.
    Result step() { return interpreter_.step(state_, insn_); }

    std::vector<uint8_t> ram_;
    X86Interpreter::Memory memory_;
    RecordingBus bus_;
    X86Interpreter interpreter_;
    X86State state_;
    X86Instruction insn_;
};

// Compares the whole object, so a register, segment, flag or EIP that differs is enough to make it
// false.
bool SameState(const X86State& a, const X86State& b) { return std::memcmp(&a, &b, sizeof a) == 0; }

struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
};

// Instructions of every kind of effect: registers, a store, a port write
// and read, a push, a jump.
const Case kEffects[] = {
    {"add ax, bx", {0x01, 0xD8}},
    {"mov [0300], ax", {0xA3, 0x00, 0x03}},
    {"out dx, al", {0xEE}},
    {"in al, dx", {0xEC}},
    {"push ax", {0x50}},
    {"jmp short +5", {0xEB, 0x05}},
    {"rep stosb", {0xF3, 0xAA}},
};

TEST_F(InterpreterTest, BoundaryIsAskedOnceBeforeAnyEffectAndAStopChangesNothing) {
    // The stopped pass must leave no trace. Registers the cases use are set again for each one,
    // since the second pass does change them.
    for (const bool stop : {true, false}) {
        for (const Case& c : kEffects) {
            SCOPED_TRACE(std::string(c.name) + (stop ? ", stopped" : ", run"));
            state_.gpr[kAx] = 0x1234;
            state_.gpr[kBx] = 0x0001;
            state_.gpr[kCx] = 2;
            state_.gpr[kDx] = 0x03F8;
            state_.eip = kStart;
            code(c.bytes);
            memory_.noted[0x20] = memory_.noted[0x10] = true;  // the stack's and DS's pages
            const X86State before = state_;
            const std::vector<uint8_t> ram = ram_;
            bus_.log.clear();
            bus_.stop = stop;
            bus_.watched = &state_;
            const Result r = step();
            ASSERT_FALSE(bus_.log.empty());
            EXPECT_EQ(bus_.log[0], "boundary 10100 " + std::to_string(c.bytes.size()));
            // The copy was taken inside at_boundary, so equality here means that no register, flag
            // or EIP had moved when the question was asked. The first log entry shows the same for
            // ports and told stores.
            EXPECT_TRUE(SameState(bus_.seen, before));
            const auto asked = std::count_if(bus_.log.begin(), bus_.log.end(),
                                             [](const std::string& e) { return e.rfind("boundary", 0) == 0; });
            // Port and store entries may follow in the log, so the boundaries are counted by their
            // prefix rather than by the log's size.
            EXPECT_EQ(asked, 1);
            if (stop) {
                EXPECT_EQ(r, Result::stopped);
                // The boundary is the sole entry: no port was read or written and no store was
                // told.
                EXPECT_EQ(bus_.log.size(), 1u);
                EXPECT_TRUE(SameState(state_, before));
                EXPECT_TRUE(ram == ram_);
            } else {
                EXPECT_EQ(r, Result::done);
                // For the store and the port write, the advance of EIP is the difference. REP
                // STOSB stays at its EIP after one iteration of two, and there CX, down from 2 to
                // 1, shows it ran.
                EXPECT_FALSE(SameState(state_, before));
            }
        }
    }
}

TEST_F(InterpreterTest, WhatItLeavesToTheEngineChangesNothingAndAsksNothing) {
    struct Refused {
        const char* name;
        std::vector<uint8_t> bytes;
        // A case that names no EIP, SP or flags gets values that are themselves no reason to
        // refuse. Bit 1 of the flags reads as one on the processor, hence 0002h; 0102h adds TF.
        uint32_t eip = kStart;
        uint32_t sp = 0x0200;
        uint32_t eflags = 0x0002;
    };
    // The edge cases in numbers: PUSH with SP=1 would store at FFFFh, its second byte beyond the
    // segment. MOV AX at FFFDh fills the bytes up to FFFFh, leaving the next EIP at 10000h. RETF
    // with SP=FFFEh finds its offset at FFFEh and its selector at 10000h.
    const Refused cases[] = {
        {"fnop", {0xD9, 0xD0}},
        {"lock add [bx], ax", {0xF0, 0x01, 0x07}},
        {"cpuid", {0x0F, 0xA2}},
        {"mov ax, [ffff]: the word crosses the segment's end", {0xA1, 0xFF, 0xFF}},
        {"push ax with SP=1: the word crosses", {0x50}, kStart, 0x0001},
        {"mov ax, 1234h at FFFDh: past the segment's end", {0xB8, 0x34, 0x12}, 0xFFFD},
        {"nop with TF set: a single step", {0x90}, kStart, 0x0200, 0x0102},
        {"int 6: the engine reports it as an invalid opcode", {0xCD, 0x06}},
        {"retf with SP=FFFEh: the selector past the stack's end", {0xCB}, kStart, 0xFFFE},
        {"mov cs, ax", {0x8E, 0xC8}},
        {"bound ax, [bx]", {0x62, 0x07}},
    };
    for (const Refused& c : cases) {
        SCOPED_TRACE(c.name);
        state_.eip = c.eip;
        state_.gpr[kSp] = c.sp;
        state_.eflags = c.eflags;
        // Keeps the [bx] operands at offset 0, away from the segment's end, so that LOCK ADD and
        // BOUND are refused for what they are and not for their address.
        state_.gpr[kBx] = 0;
        code(c.bytes);
        const X86State before = state_;
        const std::vector<uint8_t> ram = ram_;
        bus_.log.clear();
        EXPECT_EQ(step(), Result::unsupported);
        // The message is evaluated just when the expectation fails, which is when the log has an
        // entry, so front() is not reached on an empty log.
        EXPECT_TRUE(bus_.log.empty()) << bus_.log.front();
        EXPECT_TRUE(SameState(state_, before));
        EXPECT_TRUE(ram == ram_);
    }
}

TEST_F(InterpreterTest, StoresIntoNotedPagesAreToldWithTheirAddressAndWidth) {
    struct Store {
        const char* name;
        std::vector<uint8_t> bytes;
        uint16_t ds;
        // The entries expected after the boundary; empty for a load, a compare or a store into a
        // page that is not noted.
        std::vector<std::string> told;
    };
    // Pages 30 and 40 are noted: 3000:0300 is linear 30300, 3E00:1FFF is
    // 3FFFF (the last byte of page 3F), 2FFF:000E is 2FFFE.
    const Store cases[] = {
        {"mov [0300], al", {0xA2, 0x00, 0x03}, 0x3000, {"stored 30300 1"}},
        {"mov [0300], ax", {0xA3, 0x00, 0x03}, 0x3000, {"stored 30300 2"}},
        {"mov [0300], eax", {0x66, 0xA3, 0x00, 0x03}, 0x3000, {"stored 30300 4"}},
        {"mov al, [0300]: a load", {0xA0, 0x00, 0x03}, 0x3000, {}},
        {"mov [0300], ax in an unnoted page", {0xA3, 0x00, 0x03}, 0x5000, {}},
        {"mov [1FFF], ax across into a noted page", {0xA3, 0xFF, 0x1F}, 0x3E00, {"stored 3FFFF 2"}},
        {"mov [000E], eax across into a noted page", {0x66, 0xA3, 0x0E, 0x00}, 0x2FFF, {"stored 2FFFE 4"}},
        {"add [0300], ax: read and written", {0x01, 0x06, 0x00, 0x03}, 0x3000, {"stored 30300 2"}},
        {"cmp [0300], ax: read only", {0x39, 0x06, 0x00, 0x03}, 0x3000, {}},
    };
    // A store counts as touching a noted page when any of its bytes do, and is told once, from its
    // first byte. The word at 3FFFF begins in page 3F, not noted, and its second byte is 40000;
    // the doubleword at 2FFFE has its last two bytes at 30000 and 30001.
    memory_.noted[0x30] = memory_.noted[0x40] = true;
    for (const Store& c : cases) {
        SCOPED_TRACE(c.name);
        state_.eip = kStart;
        state_.sreg[kDs] = c.ds;
        code(c.bytes);
        bus_.log.clear();
        ASSERT_EQ(step(), Result::done);
        // Skips the boundary entry, which a step that returned done has logged. The assertion
        // above has to come first, or the log could be empty and begin() + 1 would lie past its
        // end.
        const std::vector<std::string> told(bus_.log.begin() + 1, bus_.log.end());
        EXPECT_EQ(told, c.told);
    }
}

TEST_F(InterpreterTest, APushIntoANotedStackIsTold) {
    // SS:SP 2000:0200 less two: linear 201FE.
    memory_.noted[0x20] = true;
    code({0x50});
    ASSERT_EQ(step(), Result::done);
    EXPECT_EQ(bus_.log, (std::vector<std::string>{"boundary 10100 1", "stored 201FE 2"}));
    EXPECT_EQ(state_.gpr[kSp], 0x01FEu);
}

// The order matters to devices whose neighbouring ports act on each other, so the log is compared
// entry by entry, not just the final EAX.
TEST_F(InterpreterTest, WidePortAccessesGoAByteAtATimeLowestPortFirst) {
    struct Access {
        const char* name;
        std::vector<uint8_t> bytes;
        std::vector<std::string> log;
        uint32_t eax;  // after it
    };
    const Access cases[] = {
        {"out dx, ax", {0xEF}, {"out 3F8 22", "out 3F9 11"}, 0x44331122},
        {"out dx, eax", {0x66, 0xEF}, {"out 3F8 22", "out 3F9 11", "out 3FA 33", "out 3FB 44"}, 0x44331122},
        {"out 61h, ax", {0xE7, 0x61}, {"out 61 22", "out 62 11"}, 0x44331122},
        {"in ax, dx", {0xED}, {"in 3F8", "in 3F9"}, 0x44334948},
        {"in eax, dx", {0x66, 0xED}, {"in 3F8", "in 3F9", "in 3FA", "in 3FB"}, 0x4B4A4948},
        {"in al, 71h", {0xE4, 0x71}, {"in 71"}, 0x44331141},
    };
    for (const Access& c : cases) {
        SCOPED_TRACE(c.name);
        state_.eip = kStart;
        // Four different bytes, so a swapped pair shows. From the lowest they are 22, 11, 33 and
        // 44, which go to 3F8, 3F9, 3FA and 3FB. After IN AX, 48h from 3F8 is the low byte and 49h
        // from 3F9 the high one, while the upper half keeps 4433h.
        state_.gpr[kAx] = 0x44331122;
        state_.gpr[kDx] = 0x03F8;
        code(c.bytes);
        bus_.log.clear();
        ASSERT_EQ(step(), Result::done);
        std::vector<std::string> expected{"boundary 10100 " + std::to_string(c.bytes.size())};
        expected.insert(expected.end(), c.log.begin(), c.log.end());
        EXPECT_EQ(bus_.log, expected);
        EXPECT_EQ(state_.gpr[kAx], c.eax);
    }
}

TEST_F(InterpreterTest, AnAccessOutsideMemoryFaultsWithTheProcessorAtTheInstruction) {
    struct Fault {
        const char* name;
        std::vector<uint8_t> bytes;
        uint16_t ds;
    };
    // Takes away linear 50000 to 50FFF, which segment 5000h reaches at its first offsets.
    memory_.page[0x50] = nullptr;
    const Fault cases[] = {
        // With 67h the offset goes past FFFFh: FFFF0 + 10010h is linear 110000h.
        {"mov al, [ebx]: linear 110000h", {0x67, 0x8A, 0x03}, 0xFFFF},
        {"mov ax, [0000] from a page without memory", {0xA1, 0x00, 0x00}, 0x5000},
        {"mov [0010], ax into a page without memory", {0xA3, 0x10, 0x00}, 0x5000},
        {"inc word [0000] in a page without memory", {0xFF, 0x06, 0x00, 0x00}, 0x5000},
        {"movsb into a page without memory", {0xA4}, 0x3000},
        {"out dx, byte [si] from a page without memory", {0x6E}, 0x5000},
    };
    for (const Fault& c : cases) {
        SCOPED_TRACE(c.name);
        state_.eip = kStart;
        state_.sreg[kDs] = c.ds;
        // The destination of MOVSB. Its source, 3000:0000, has memory, so the fault comes from the
        // write after a good read, and SI and DI must still not have moved.
        state_.sreg[kEs] = 0x5000;
        // The first case is recognised by its DS. Its offset of 10010h reaches the first byte
        // beyond the 64 KB seen again above 1 MB; the others have no use for BX.
        state_.gpr[kBx] = c.ds == 0xFFFF ? 0x10010 : 0;
        state_.gpr[kSi] = state_.gpr[kDi] = 0;
        code(c.bytes);
        const X86State before = state_;
        bus_.log.clear();
        EXPECT_EQ(step(), Result::memory_fault);
        EXPECT_TRUE(SameState(state_, before));
        EXPECT_EQ(state_.eip, kStart);
        // The boundary came first, as for any instruction that runs; then
        // nothing else.
        EXPECT_EQ(bus_.log, (std::vector<std::string>{"boundary 10100 " + std::to_string(c.bytes.size())}));
    }
}

// Unlike a fault on data, this one comes before the bus is asked, so the log stays empty.
TEST_F(InterpreterTest, AnInstructionRunningIntoAPageWithoutMemoryFaultsBeforeItsBoundary) {
    // 1000:0FFE is linear 10FFE: mov ax, 1234h ends in page 11.
    memory_.page[0x11] = nullptr;
    state_.eip = 0x0FFE;
    // The opcode and the immediate's low byte lie at 10FFE and 10FFF, the high byte at 11000. The
    // decoder got the three bytes directly, so the interpreter has to notice the missing page from
    // memory_.page itself.
    code({0xB8, 0x34, 0x12});
    const X86State before = state_;
    EXPECT_EQ(step(), Result::memory_fault);
    EXPECT_TRUE(bus_.log.empty());
    EXPECT_TRUE(SameState(state_, before));
}

TEST_F(InterpreterTest, TheMemoryAboveOneMegabyteIsTheFirstPagesAgain) {
    ram_[0x00005] = 0x5A;
    // Notes are kept by linear page, not by the RAM behind it: page 0, which shares these bytes,
    // is not noted here.
    memory_.noted[0x100] = true;
    state_.sreg[kDs] = 0xFFFF;  // FFFF:0015 is linear 100005
    code({0xA0, 0x15, 0x00});   // mov al, [0015]
    ASSERT_EQ(step(), Result::done);
    EXPECT_EQ(state_.gpr[kAx] & 0xFF, 0x5Au);

    // The load moved EIP on to 0103h, so it is set back for the store.
    state_.eip = kStart;
    state_.gpr[kAx] = 0xA5;
    code({0xA2, 0x16, 0x00});  // mov [0016], al
    bus_.log.clear();
    ASSERT_EQ(step(), Result::done);
    EXPECT_EQ(ram_[0x00006], 0xA5);
    // The address told is the linear one the program used, 100006, and not the 00006 where the
    // byte lands in ram_.
    EXPECT_EQ(bus_.log.back(), "stored 100006 1");
}

TEST_F(InterpreterTest, ResultsEndTheStepWhereTheEngineDoes) {
    struct End {
        const char* name;
        std::vector<uint8_t> bytes;
        Result result;
        // Compared just where the result is interrupt; in the other cases the 0 is a filler. For
        // the divisions 0 is the real vector, that of the divide error.
        uint8_t vector;
        // A software interrupt leaves EIP after the instruction, where its handler returns to; a
        // divide error leaves it at the instruction, as a fault does.
        uint32_t eip;
        uint32_t eflags = 0x0002;
    };
    const End cases[] = {
        {"int 21h", {0xCD, 0x21}, Result::interrupt, 0x21, kStart + 2},
        {"int3", {0xCC}, Result::interrupt, 3, kStart + 1},
        {"into with OF set", {0xCE}, Result::interrupt, 4, kStart + 1, 0x0802},
        {"into with OF clear", {0xCE}, Result::done, 0, kStart + 1},
        {"div bl by zero: at the instruction", {0xF6, 0xF3}, Result::interrupt, 0, kStart},
        {"div bl, a quotient too wide: at the instruction", {0xF6, 0xF3}, Result::interrupt, 0, kStart},
        {"hlt", {0xF4}, Result::halt, 0, kStart + 1},
    };
    for (const End& c : cases) {
        SCOPED_TRACE(c.name);
        state_.eip = kStart;
        state_.eflags = c.eflags;
        // Divided by 2, 0900h gives 0480h, which does not fit in AL, so the second division
        // overflows its quotient.
        state_.gpr[kAx] = 0x0900;
        // The divisor is chosen by the case's name: a name holding "zero" gets BL = 0, the others
        // 2. Renaming a case can therefore change what it tests.
        state_.gpr[kBx] = std::string(c.name).find("zero") != std::string::npos ? 0 : 2;
        code(c.bytes);
        const X86State before = state_;
        EXPECT_EQ(step(), c.result);
        if (c.result == Result::interrupt) {
            EXPECT_EQ(interpreter_.vector(), c.vector);
        }
        EXPECT_EQ(state_.eip, c.eip);
        // The interrupt is not taken: nothing else changes.
        X86State rest = state_;
        // With EIP put back, the rest must equal the state before. SP and the flags are covered by
        // this, so an interrupt that had pushed its frame or cleared IF would fail.
        rest.eip = before.eip;
        EXPECT_TRUE(SameState(rest, before));
    }
}

// The engine comes back to a REP string instruction after each iteration,
// and once more when the count has run out; one that begins right after
// STI, MOV SS or POP SS leaves as its count runs out.
TEST_F(InterpreterTest, RepeatedStringInstructionsTakeAStepAnIteration) {
    struct Repeat {
        const char* name;
        std::vector<uint8_t> before;  // at 1000:00F0, executed first
        std::vector<uint32_t> eips;   // after each step of REP STOSB with CX=2
    };
    // With CX=2 after NOP, the first two steps each store a byte and stay at 0100h, and a third
    // finds CX at 0 and moves to 0102h. After the other three, the second step stores the last
    // byte and moves on at once.
    const Repeat cases[] = {
        {"after nop", {0x90}, {kStart, kStart, kStart + 2}},
        {"after sti", {0xFB}, {kStart, kStart + 2}},
        {"after mov ss, ax", {0x8E, 0xD0}, {kStart, kStart + 2}},
        {"after pop ss", {0x17}, {kStart, kStart + 2}},
    };
    for (const Repeat& c : cases) {
        SCOPED_TRACE(c.name);
        // AX is what MOV SS loads, the same 2000h that SS already holds, so the stack does not
        // move. Its low byte, 0, is what STOSB stores.
        state_.gpr[kAx] = 0x2000;
        state_.gpr[kCx] = 2;
        state_.gpr[kDi] = 0x0400;
        state_.gpr[kSp] = 0x0200;
        state_.sreg[kEs] = 0x3000;
        state_.sreg[kSs] = 0x2000;
        // Little-endian 2000h at 2000:0200, so POP SS also leaves SS as it was. SP is set again
        // for each case because the pop moves it to 0202h.
        std::memcpy(&ram_[0x20200], "\x00\x20", 2);  // what POP SS takes
        // Puts the first instruction so that it ends where the repeat begins: a one-byte one
        // starts at 00FFh, a two-byte one at 00FEh. It has to run through the same interpreter and
        // state, since what it leaves behind is what shortens the repeat.
        state_.eip = kStart - static_cast<uint32_t>(c.before.size());
        code(c.before);
        ASSERT_EQ(step(), Result::done);
        ASSERT_EQ(state_.eip, kStart);
        code({0xF3, 0xAA});
        for (size_t i = 0; i < c.eips.size(); ++i) {
            ASSERT_EQ(step(), Result::done);
            EXPECT_EQ(state_.eip, c.eips[i]) << "step " << i + 1;
        }
        // The same for each case: what came before changes the number of steps, not the two bytes
        // stored, at 3000:0400 and 3000:0401.
        EXPECT_EQ(state_.gpr[kCx], 0u);
        EXPECT_EQ(state_.gpr[kDi], 0x0402u);
    }
}

}  // namespace
