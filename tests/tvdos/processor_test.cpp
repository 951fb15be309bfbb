// The processor on the x86 core, driven by small hand-assembled programs:
// where a hardware interrupt is taken and what it pushes, the STI shadow,
// HLT, vectoring of INT n through the table, instruction time and hangs.
// Each runs on the core's tiers: every instruction translated, every one
// interpreted that the interpreter executes, and code that turns hot after
// a few runs.
#include "sim/processor.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <initializer_list>
#include <limits>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "sim/machine.h"
#include "tests/support/test_machine.h"

namespace {

using sim::Processor;
using sim::X86Registers;

constexpr uint16_t kCodeSegment = 0x1000;
constexpr uint16_t kEntry = 0x0100;
constexpr uint16_t kHandler = 0x0600;      // in segment 0
constexpr uint8_t kKeyboardVector = 0x09;  // IRQ 1, open in the BIOS's mask
constexpr uint16_t kInterruptFlag = 0x0200;

// A firmware that only ends the program (INT 20h) and ends interrupts.
class TestFirmware final : public Processor::Firmware {
public:
    void call(uint8_t vector, Processor& cpu) override {
        vectors.push_back(vector);
        if (service && service(vector, cpu)) return;
        if (vector == 0x20) cpu.exit(0);
        else if ((vector >= 0x08 && vector <= 0x0F) || (vector >= 0x70 && vector <= 0x77))
            cpu.machine().bios_end_of_interrupt(vector);
        else cpu.fault("unexpected vector");
    }
    void poll_host(Processor& cpu) override { polls.push_back(cpu.executed()); }
    std::vector<uint8_t> vectors;
    // A test's own services: true for a vector it served.
    std::function<bool(uint8_t, Processor&)> service;
    // The instruction count at each look between runs of the core.
    std::vector<uint64_t> polls;
};

// The core's tiers (X86Core::create's cold_runs): all translated, hot
// after three runs, all interpreted.
constexpr uint64_t kHotAfterThree = 3;
const uint64_t kTiers[] = {sim::X86Core::kTranslateAll, kHotAfterThree, sim::X86Core::kInterpretAll};
std::string TierName(uint64_t cold_runs) {
    if (cold_runs == sim::X86Core::kTranslateAll) return "translated";
    if (cold_runs == sim::X86Core::kInterpretAll) return "interpreted";
    return "hot_after_" + std::to_string(cold_runs);
}
// The tier of each Bench that does not name one: the test's own.
uint64_t bench_cold_runs = sim::X86Core::kColdRuns;

class OnEachTier : public testing::TestWithParam<uint64_t> {
protected:
    void SetUp() override { bench_cold_runs = GetParam(); }
    void TearDown() override { bench_cold_runs = sim::X86Core::kColdRuns; }
};
INSTANTIATE_TEST_SUITE_P(Processor, OnEachTier, testing::ValuesIn(kTiers),
                         [](const testing::TestParamInfo<uint64_t>& info) { return TierName(info.param); });

// A table's cases, each on each tier.
template <typename Case>
class CaseOnEachTier : public testing::TestWithParam<std::tuple<Case, uint64_t>> {
protected:
    void SetUp() override { bench_cold_runs = std::get<1>(this->GetParam()); }
    void TearDown() override { bench_cold_runs = sim::X86Core::kColdRuns; }
    const Case& param() const { return std::get<0>(this->GetParam()); }
};
template <typename Case>
std::string CaseAndTier(const testing::TestParamInfo<std::tuple<Case, uint64_t>>& info) {
    return std::string(std::get<0>(info.param).name) + "_" + TierName(std::get<1>(info.param));
}

struct Bench {
    std::unique_ptr<sim::Machine> machine;
    TestFirmware firmware;
    std::unique_ptr<Processor> cpu;

    explicit Bench(sim::CpuModel model = sim::CpuModel::i386,
                   const std::function<void(sim::Machine&, sim::MemoryView&)>& remap = {},
                   sim::Nanos instruction_time = sim::kDefaultInstructionTime, uint64_t cold_runs = bench_cold_runs) {
        sim::MachineConfig config = sim::builtin_machine();
        config.instruction_time = instruction_time;
        config.clock = sim::ClockKind::virtual_time;
        config.output = "null";
        std::string error;
        machine = tvtest::MakeMachine(config, error, sim::Machine::Runner::x86_core);
        EXPECT_TRUE(machine) << error;
        sim::MemoryView view(machine->ram());
        if (remap) remap(*machine, view);
        cpu = Processor::create(*machine, firmware, error, sim::ProcessorSetup{model, &view, cold_runs});
        EXPECT_TRUE(cpu) << error;
    }
    void load(uint16_t segment, uint16_t offset, const std::vector<uint8_t>& code) {
        for (size_t i = 0; i < code.size(); ++i) cpu->write8(segment, static_cast<uint16_t>(offset + i), code[i]);
    }
    void start(const std::vector<uint8_t>& code, uint16_t flags) {
        load(kCodeSegment, kEntry, code);
        X86Registers r;
        r.cs = r.ds = r.es = r.ss = kCodeSegment;
        r.ip = kEntry;
        r.sp = 0xFFFE;
        r.flags = static_cast<uint16_t>(flags | 0x0002);
        cpu->set_registers(r);
    }
    void vector_to(uint8_t vector, uint16_t segment, uint16_t offset) {
        cpu->write16(0, static_cast<uint16_t>(vector * 4), offset);
        cpu->write16(0, static_cast<uint16_t>(vector * 4 + 2), segment);
    }
};

// The keyboard handler: BX = SP at entry (the frame), CX = FLAGS inside, then INT 20h.
const std::vector<uint8_t> kFrameHandler = {0x89, 0xE3, 0x9C, 0x59, 0xCD, 0x20};

struct ShadowCase {
    const char* name;
    std::vector<uint8_t> code;
    uint16_t flags;      // at the entry
    uint16_t return_ip;  // the instruction the interrupt came before
};
// Its name in the test's name and in failures.
void PrintTo(const ShadowCase& c, std::ostream* os) { *os << c.name; }

class InterruptBoundary : public CaseOnEachTier<ShadowCase> {};

TEST_P(InterruptBoundary, TakenAtTheRightInstructionWithItsFramePushed) {
    const ShadowCase& c = param();
    Bench b;
    b.load(0, kHandler, kFrameHandler);
    b.vector_to(kKeyboardVector, 0, kHandler);
    b.start(c.code, c.flags);
    b.machine->set_test_irq(1, true);
    const Processor::Outcome out = b.cpu->run();
    ASSERT_FALSE(out.fault) << out.message;
    const X86Registers r = b.cpu->registers();
    EXPECT_EQ(b.cpu->read16(r.ss, r.bx), c.return_ip);
    EXPECT_EQ(b.cpu->read16(r.ss, static_cast<uint16_t>(r.bx + 2)), kCodeSegment);
    EXPECT_NE(b.cpu->read16(r.ss, static_cast<uint16_t>(r.bx + 4)) & kInterruptFlag, 0);
    EXPECT_EQ(r.cx & kInterruptFlag, 0) << "IF must be clear inside the handler";
    EXPECT_EQ(r.bx, 0xFFFE - 6);
    // The acknowledge put line 1 in service at the master.
    b.machine->port_write(0x20, 0x0B);
    EXPECT_EQ(b.machine->port_read(0x20), 0x02);
}

constexpr uint8_t kCli = 0xFA, kSti = 0xFB, kNop = 0x90, kHlt = 0xF4;

INSTANTIATE_TEST_SUITE_P(Processor, InterruptBoundary,
                         testing::Combine(testing::Values(
                             // IF set: before the very first instruction.
                             ShadowCase{"enabled", {kNop, kNop, kHlt}, kInterruptFlag, 0x0100},
                             // STI that sets IF: one more instruction runs first.
                             ShadowCase{"sti_shadow", {kSti, 0xB8, 0x01, 0x00, kNop, kHlt}, 0, 0x0104},
                             // A second STI does not extend the shadow.
                             ShadowCase{"sti_sti", {kSti, kSti, kNop, kNop, kHlt}, 0, 0x0102},
                             // MOV SS, AX (8E D0) holds interrupts off for one instruction too.
                             ShadowCase{"mov_ss", {kSti, kNop, 0x8C, 0xD0, 0x8E, 0xD0, kNop, kNop, kHlt}, 0, 0x0102},
                             // IF clear: the request waits for the STI (0103) and its shadow (0104).
                             ShadowCase{"cli_then_sti", {kCli, kNop, kNop, kSti, kNop, kNop, kHlt}, 0, 0x0105},
                             // HLT with the request already waiting: taken after HLT.
                             ShadowCase{"sti_hlt", {kSti, kHlt, kNop}, 0, 0x0102}),
                         testing::ValuesIn(kTiers)),
    CaseAndTier<ShadowCase>);

TEST_P(OnEachTier, SoftwareInterruptGoesThroughTheTable) {
    Bench b;
    // At 0000:0700: MOV DX, 1234h; PUSHF; POP CX; IRET.
    b.load(0, 0x0700, {0xBA, 0x34, 0x12, 0x9C, 0x59, 0xCF});
    b.vector_to(0x60, 0, 0x0700);
    b.start({0xCD, 0x60, 0xBE, 0x55, 0x00, 0xCD, 0x20}, kInterruptFlag);  // INT 60h; MOV SI, 55h; INT 20h
    const Processor::Outcome out = b.cpu->run();
    ASSERT_FALSE(out.fault) << out.message;
    const X86Registers r = b.cpu->registers();
    EXPECT_EQ(r.dx, 0x1234);
    EXPECT_EQ(r.si, 0x0055);
    EXPECT_EQ(r.cx & kInterruptFlag, 0);
    EXPECT_EQ(b.firmware.vectors, std::vector<uint8_t>{0x20});
}

TEST_P(OnEachTier, HaltWaitsForTheTimerAndEveryInstructionTakes180Nanoseconds) {
    Bench b;
    // MOV CX, 1000; LOOP $; INT 20h: 1 + 1000 + 1 instructions, no port access.
    b.start({0xB9, 0xE8, 0x03, 0xE2, 0xFE, 0xCD, 0x20}, 0);
    const sim::Nanos before = b.machine->now();
    ASSERT_FALSE(b.cpu->run().fault);
    EXPECT_EQ(b.cpu->executed(), 1002u);
    EXPECT_EQ(b.machine->now() - before, 1002 * 180);

    Bench h;
    h.start({kSti, kHlt, 0xCD, 0x20}, 0);
    ASSERT_FALSE(h.cpu->run().fault);
    // The timer's first period: 65536 ticks of 1.193182 MHz, 54.9 ms.
    EXPECT_GE(h.machine->now(), 54'900'000);
    EXPECT_LT(h.machine->now(), 55'000'000);
    EXPECT_EQ(h.firmware.vectors, (std::vector<uint8_t>{0x08, 0x20}));
}

// The timer's request is taken at the first boundary at or after the moment
// its line rises, whatever the instruction time: a HLT from the same start
// shows that moment.
TEST_P(OnEachTier, TheTimersInterruptLandsAtTheFirstBoundaryAfterItsLineRises) {
    constexpr uint8_t kTimerVector = 0x08;
    for (const sim::Nanos instruction_time : {1000, 1999, 2000, 3001}) {
        SCOPED_TRACE(instruction_time);
        struct Entry {
            sim::Nanos start = 0, at = 0;
            uint64_t executed = 0;
        };
        // The program's time and instruction count at the timer's entry.
        const auto entry = [&](const std::vector<uint8_t>& code) {
            Bench b(sim::CpuModel::i386, {}, instruction_time);
            Entry e;
            b.firmware.service = [&](uint8_t vector, Processor& cpu) {
                if (vector != kTimerVector) return false;
                e.at = cpu.machine().now();
                e.executed = cpu.executed();
                cpu.exit(0);
                return true;
            };
            b.start(code, 0);
            e.start = b.machine->now();
            EXPECT_FALSE(b.cpu->run().fault);
            return e;
        };
        const Entry halted = entry({kSti, kHlt, 0xCD, 0x20});
        // STI; MOV CX, FFFFh; LOOP $: 65 ms and more of instructions.
        const Entry looped = entry({kSti, 0xB9, 0xFF, 0xFF, 0xE2, 0xFE, 0xCD, 0x20});
        ASSERT_EQ(looped.start, halted.start);
        EXPECT_EQ(looped.at, looped.start + static_cast<sim::Nanos>(looped.executed) * instruction_time);
        EXPECT_GE(looped.at, halted.at);
        EXPECT_LT(looped.at - instruction_time, halted.at);
    }
}

// CpuSpeed sets the time of every instruction; a REP string instruction
// takes one for every iteration and one for its start.
TEST_P(OnEachTier, EveryInstructionTakesTheMachinesInstructionTime) {
    Bench b(sim::CpuModel::i386, {}, 2000);
    // MOV CX, 1000; LOOP $; INT 20h.
    b.start({0xB9, 0xE8, 0x03, 0xE2, 0xFE, 0xCD, 0x20}, 0);
    sim::Nanos before = b.machine->now();
    ASSERT_FALSE(b.cpu->run().fault);
    EXPECT_EQ(b.machine->now() - before, 1002 * 2000);

    Bench rep(sim::CpuModel::i386, {}, 2000);
    // MOV CX, 100; MOV SI, 2000h; MOV DI, 3000h; CLD; REP MOVSB; INT 20h.
    rep.start({0xB9, 0x64, 0x00, 0xBE, 0x00, 0x20, 0xBF, 0x00, 0x30, 0xFC, 0xF3, 0xA4, 0xCD, 0x20}, 0);
    before = rep.machine->now();
    ASSERT_FALSE(rep.cpu->run().fault);
    EXPECT_EQ(rep.machine->now() - before, (4 + 1 + 100 + 1) * 2000);
}

// A port access is one 8-bit ISA bus cycle, 1 us, on top of the
// instructions' time, however many instructions ran before it.
TEST_P(OnEachTier, APortAccessTakesOneBusCycleAfterTheInstructionsBeforeIt) {
    constexpr sim::Nanos kBusCycle = 1000;
    Bench b;
    // MOV CX, 1000; LOOP $; IN AL, 21h; MOV CX, 1000; LOOP $; OUT 21h, AL;
    // LOOP $ (CX 0: 65536 times); INT 20h.
    b.start({0xB9, 0xE8, 0x03, 0xE2, 0xFE, 0xE4, 0x21, 0xB9, 0xE8, 0x03, 0xE2, 0xFE, 0xE6, 0x21, 0xE2, 0xFE, 0xCD,
             0x20},
            0);
    const sim::Nanos before = b.machine->now();
    ASSERT_FALSE(b.cpu->run().fault);
    EXPECT_EQ(b.cpu->executed(), 2005u + 0x10000);
    EXPECT_EQ(b.machine->now() - before, static_cast<sim::Nanos>(b.cpu->executed()) * 180 + 2 * kBusCycle);
}

// A service that takes 100 ms: the timer's interrupt (at 54.9 ms) is taken
// during it although the caller runs with interrupts disabled, what the
// service delivers reaches memory at its end, and the caller goes on after
// its INT with its own FLAGS.
TEST_P(OnEachTier, AServiceThatTakesTimeLetsInterruptsIn) {
    Bench b;
    constexpr sim::Nanos kServiceTime = 100'000'000;
    sim::Nanos delivered = -1;
    b.firmware.service = [&](uint8_t vector, Processor& cpu) {
        if (vector != 0x21) return false;
        cpu.take_time(kServiceTime / 2, [&] { cpu.write8(kCodeSegment, 0x0200, 0xA5); });
        cpu.take_time(kServiceTime / 2, [&] { delivered = cpu.machine().now(); });
        return true;
    };
    // INT 21h; MOV AL, [200h]; PUSHF; POP CX; INT 20h, with IF clear.
    b.start({0xCD, 0x21, 0xA0, 0x00, 0x02, 0x9C, 0x59, 0xCD, 0x20}, 0);
    const sim::Nanos before = b.machine->now();
    const Processor::Outcome out = b.cpu->run();
    ASSERT_FALSE(out.fault) << out.message;
    EXPECT_EQ(b.firmware.vectors, (std::vector<uint8_t>{0x21, 0x08, 0x20}));
    EXPECT_GE(delivered - before, kServiceTime);
    EXPECT_LT(delivered - before, kServiceTime + 2000);
    const X86Registers r = b.cpu->registers();
    EXPECT_EQ(r.ax & 0xFF, 0xA5);
    EXPECT_EQ(r.cx & kInterruptFlag, 0);
}

// A HLT inside a routine with interrupts enabled waits as one outside does:
// the IRQ 7 routine's HLT ends with the timer's next request (its OUT rises
// at 54.9 ms), which the master lets through after the routine's end of
// interrupt, or before it, IR0 being above IR7. The routine then returns.
TEST_P(OnEachTier, HaltInsideARoutineResumesAtTheNextInterruptLetThrough) {
    // MOV AL, 20h; OUT 20h, AL; STI; HLT; IRET, or the EOI after the HLT.
    const std::vector<uint8_t> routines[] = {{0xB0, 0x20, 0xE6, 0x20, kSti, kHlt, 0xCF},
                                             {kSti, kHlt, 0xB0, 0x20, 0xE6, 0x20, 0xCF}};
    for (const std::vector<uint8_t>& routine : routines) {
        SCOPED_TRACE(routine[0] == kSti ? "end of interrupt after the HLT" : "end of interrupt before it");
        Bench b;
        b.load(0, kHandler, routine);
        b.vector_to(0x0F, 0, kHandler);
        // IN AL, 21h; AND AL, 7Fh; OUT 21h, AL (IRQ 7 open); STI; NOP; INT 20h
        b.start({0xE4, 0x21, 0x24, 0x7F, 0xE6, 0x21, kSti, kNop, 0xCD, 0x20}, 0);
        b.machine->set_test_irq(7, true);
        const Processor::Outcome out = b.cpu->run();
        ASSERT_FALSE(out.fault || out.machine_stop) << out.message;
        EXPECT_EQ(b.firmware.vectors, (std::vector<uint8_t>{0x08, 0x20}));
        EXPECT_GE(b.machine->now(), 54'900'000);
        EXPECT_LT(b.machine->now(), 55'000'000);
    }
}

// The BIOS's INT 71h handler issues INT 0Ah, and its INT 75h handler INT 02h,
// to the program's handlers there: each runs once, on the one frame of the
// hardware interrupt, and returns to the program with both controllers free
// and no line masked.
TEST_P(OnEachTier, TheBiosPassesIrq9AndIrq13ToTheProgramsHandlers) {
    struct Case {
        int irq;
        uint8_t vector;
        std::vector<uint8_t> handler;  // INC SI, and what else the handler owes
    };
    const Case cases[] = {
        {9, 0x0A, {0x46, 0xB0, 0x20, 0xE6, 0x20, 0xCF}},  // IRQ 2's: its EOI at the master
        {13, 0x02, {0x46, 0xCF}},                         // the NMI's: the BIOS ended IRQ 13
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.irq);
        Bench b;
        b.load(0, kHandler, c.handler);
        b.vector_to(c.vector, 0, kHandler);
        b.start({kNop, kNop, 0xCD, 0x20}, kInterruptFlag);
        b.machine->set_test_irq(c.irq, true);
        const Processor::Outcome out = b.cpu->run();
        ASSERT_FALSE(out.fault || out.machine_stop) << out.message;
        const X86Registers r = b.cpu->registers();
        EXPECT_EQ(r.si, 1);
        EXPECT_EQ(r.sp, 0xFFFE - 6) << "only INT 20h's frame is left";
        EXPECT_EQ(b.firmware.vectors, (std::vector<uint8_t>{static_cast<uint8_t>(0x70 + c.irq - 8), 0x20}));
        for (const uint16_t pic : {0x20, 0xA0}) {
            b.machine->port_write(pic, 0x0B);
            EXPECT_EQ(b.machine->port_read(pic), 0x00);
        }
        EXPECT_EQ(b.machine->port_read(0xA1), 0x9D) << "the slave's mask as the BIOS left it";
    }
}

// The controllers see the core's interrupt flag: the timer's request (its
// OUT rises at 54.9 ms and falls at 82.4 ms) withdrawn while IF is clear is
// simply gone, so the first interrupt after the STI is the next period's,
// not a spurious IRQ 7.
TEST_P(OnEachTier, ARequestWithdrawnWhileInterruptsAreDisabledIsGone) {
    Bench b;
    // MOV DX, 8; outer: MOV CX, 0; LOOP $; DEC DX; JNZ outer (about 94 ms
    // with IF clear); STI; HLT; INT 20h
    b.start({0xBA, 0x08, 0x00, 0xB9, 0x00, 0x00, 0xE2, 0xFE, 0x4A, 0x75, 0xF8, kSti, kHlt, 0xCD, 0x20}, 0);
    ASSERT_FALSE(b.cpu->run().fault);
    EXPECT_EQ(b.firmware.vectors, (std::vector<uint8_t>{0x08, 0x20}));
    // The timer's second rise: 2 x 65536 ticks.
    EXPECT_GE(b.machine->now(), 109'800'000);
    EXPECT_LT(b.machine->now(), 110'000'000);
}

// The timer's OUT 0 in mode 0 rises at its terminal count; a mode 0 control
// word sets it low again. A 386 samples INTR at the instruction boundary, so
// a rise within the 180 ns of an OUT that writes that control word is gone
// by the next boundary: no acknowledge, no default IR7. Where that window
// lies is found with a stand-in of the same time that leaves the timer
// alone: there the rise is taken right after the stand-in.
TEST_P(OnEachTier, ARequestRaisedAndWithdrawnWithinOneInstructionIsNeverAcknowledged) {
    constexpr uint8_t kMode0LowByte = 0x10, kCount = 3;
    constexpr uint8_t kOutToControl[] = {0xE6, 0x43}, kStandIn[] = {0xB4, 0x10};  // MOV AH, 10h
    // The timer's handler: MOV BP, SP; MOV SI, [BP] (the IP that its frame
    // returns to); EOI; IRET.
    const std::vector<uint8_t> handler = {0x89, 0xE5, 0x8B, 0x76, 0x00, 0xB0, 0x20, 0xE6, 0x20, 0xCF};
    const auto program = [&](int nops, const uint8_t* last) {
        std::vector<uint8_t> code = {0xB0, kMode0LowByte, 0xE6, 0x43, 0xB0, kCount, 0xE6, 0x40, 0xB0, kMode0LowByte};
        for (int i = 0; i < nops; ++i) code.push_back(kNop);
        for (const uint8_t byte : {last[0], last[1], uint8_t{0xCD}, uint8_t{0x20}}) code.push_back(byte);
        return code;
    };
    const auto run = [&](const std::vector<uint8_t>& code, std::vector<uint8_t>& vectors) {
        Bench b;
        b.load(0, kHandler, handler);
        b.vector_to(0x08, 0, kHandler);
        b.start(code, kInterruptFlag);
        const Processor::Outcome out = b.cpu->run();
        EXPECT_FALSE(out.fault || out.machine_stop) << out.message;
        vectors = b.firmware.vectors;
        return b.cpu->registers().si;
    };
    int window = -1;
    for (int nops = 0; nops < 24 && window < 0; ++nops) {
        std::vector<uint8_t> vectors;
        const std::vector<uint8_t> code = program(nops, kStandIn);
        if (run(code, vectors) == kEntry + static_cast<int>(code.size()) - 2) window = nops;
    }
    ASSERT_GE(window, 0) << "the terminal count never fell within the stand-in";
    std::vector<uint8_t> vectors;
    run(program(window, kOutToControl), vectors);
    EXPECT_EQ(vectors, std::vector<uint8_t>{0x20}) << "no interrupt, and no IR7 (vector 0Fh)";
}

struct HangCase {
    const char* name;
    std::vector<uint8_t> code;
    std::vector<uint8_t> keyboard_handler;  // with IRQ 1 raised, when not empty
    std::string line;                       // a regular expression
};
// Its name in the test's name and in failures.
void PrintTo(const HangCase& c, std::ostream* os) { *os << c.name; }

class Hang : public CaseOnEachTier<HangCase> {};

// Where a real PC would hang the machine stops: one line with the time, the
// CS:IP and the last port access, and exit status 3.
TEST_P(Hang, StopsTheMachineWithItsAddress) {
    const HangCase& c = param();
    Bench b;
    b.start(c.code, kInterruptFlag);
    if (!c.keyboard_handler.empty()) {
        b.load(0, kHandler, c.keyboard_handler);
        b.vector_to(kKeyboardVector, 0, kHandler);
        b.machine->set_test_irq(1, true);
    }
    const Processor::Outcome out = b.cpu->run();
    ASSERT_TRUE(out.machine_stop) << out.message;
    EXPECT_EXIT(b.machine->fault(out.message), testing::ExitedWithCode(3),
                "^tvplay: machine stopped: " + c.line + "\n$");
}

INSTANTIATE_TEST_SUITE_P(
    Processor, Hang,
    testing::Combine(testing::Values(
        // At once: nothing can end it.
        HangCase{"cli_hlt",
                 {kCli, kHlt},
                 {},
                 "the CPU halted with interrupts disabled at 360 ns, CS:IP 1000:0101; last port access: none"},
        // Inside the keyboard's routine, every other line masked: only its own
        // line is open, and it is in service.
        HangCase{"hlt_in_routine",
                 {kNop, kHlt},
                 {0xB0, 0xFD, 0xE6, 0x21, kSti, kHlt},
                 "the CPU halted inside an interrupt routine and no interrupt came for 2 s at 2000[0-9]{6} ns, "
                 "CS:IP 0000:0605; last port access: out 0021 fd"},
        // After the bound: 2 s of simulated time.
        HangCase{"cli_loop",
                 {kCli, 0xEB, 0xFE},
                 {},
                 "the CPU ran with interrupts disabled for 2 s at 2000000[0-9]{3} ns, CS:IP 1000:0101; "
                 "last port access: none"},
        // Every line masked: HLT with IF set, but nothing comes.
        HangCase{"masked_hlt",
                 {0xB0, 0xFF, 0xE6, 0x21, 0xE6, 0xA1, kHlt},
                 {},
                 "the CPU halted and no interrupt came for 2 s at 2000[0-9]{6} ns, CS:IP 1000:0106; "
                 "last port access: out 00a1 ff"}),
    testing::ValuesIn(kTiers)),
    CaseAndTier<HangCase>);

// The codec captures five frames of silence (80h) by DMA over a routine
// the program has run (MOV AL, 1; RET): the next call runs what the DMA
// wrote, ADD BYTE [BX+SI+8080h], 80h, and the MOV AL, 2; RET behind it.
TEST_P(OnEachTier, CodeThatDmaWritesOverCodeAlreadyRunIsWhatRuns) {
    Bench b;
    b.load(kCodeSegment, 0x0200, {0xB0, 0x01, 0xC3, kNop, kNop, 0xB0, 0x02, 0xC3});
    b.start({kCli, 0xE8, 0xFC, 0x00, 0x88,
             0xC3,  // CALL 0200h; MOV BL, AL
                    // Channel 1: masked, flip-flop, single write cycles, 1:0200h, five bytes, unmasked.
             0xB0, 0x05, 0xE6, 0x0A, 0xE6, 0x0C, 0xB0, 0x45, 0xE6, 0x0B, 0xB0, 0x00, 0xE6, 0x02, 0xB0, 0x02, 0xE6, 0x02,
             0xB0, 0x04, 0xE6, 0x03, 0xB0, 0x00, 0xE6, 0x03, 0xB0, 0x01, 0xE6, 0x83, 0xB0, 0x01, 0xE6, 0x0A,
             // Codec at 534h: 8 kHz 8-bit mono (registers 8 and 28) and no autocalibration under
             // MCE, then CEN in register 9.
             0xBA, 0x34, 0x05, 0xB0, 0x48, 0xEE, 0x42, 0xB0, 0x00, 0xEE, 0x4A, 0xB0, 0x49, 0xEE, 0x42, 0xB0, 0x00, 0xEE,
             0x4A, 0xB0, 0x5C, 0xEE, 0x42, 0xB0, 0x00, 0xEE, 0x4A, 0xB0, 0x09, 0xEE, 0x42, 0xB0, 0x02, 0xEE, 0xB9, 0x10,
             0x27, 0xE2, 0xFE,               // 1.8 ms: the five frames
             0xE8, 0xAE, 0x00, 0xCD, 0x20},  // CALL 0200h; INT 20h
            kInterruptFlag);
    const Processor::Outcome out = b.cpu->run();
    ASSERT_FALSE(out.fault) << out.message;
    EXPECT_EQ(b.cpu->read8(kCodeSegment, 0x0200), 0x80);
    const X86Registers r = b.cpu->registers();
    EXPECT_EQ(r.bx & 0xFF, 1);
    EXPECT_EQ(r.ax & 0xFF, 2);
}

// The program stores over a routine it has run (MOV AL, 1; RET): the next
// call runs the new immediate, and a NOP made CLI is followed as the CLI it
// now is (the IRQ 0 that the timer raises meanwhile is not taken).
TEST_P(OnEachTier, CodeThatTheProgramRewritesAfterRunningItIsWhatRuns) {
    Bench b(sim::CpuModel::i386, {}, 1000);  // 1 us an instruction
    b.load(kCodeSegment, 0x0200, {0xB0, 0x01, kNop, 0xC3});
    b.start({0xE8, 0xFD, 0x00, 0x88, 0xC3,        // CALL 0200h; MOV BL, AL
             0xC6, 0x06, 0x01, 0x02, 0x02,        // MOV BYTE [0201h], 2
             0xC6, 0x06, 0x02, 0x02, kCli,        // MOV BYTE [0202h], CLI
             0xE8, 0xEE, 0x00,                    // CALL 0200h
             0xB9, 0xFF, 0xFF, 0xE2, 0xFE,        // 65 ms: past the timer's first IRQ 0
             0xCD, 0x20},                         // INT 20h
            kInterruptFlag);
    const Processor::Outcome out = b.cpu->run();
    ASSERT_FALSE(out.fault) << out.message;
    const X86Registers r = b.cpu->registers();
    EXPECT_EQ(r.bx & 0xFF, 1);
    EXPECT_EQ(r.ax & 0xFF, 2);
    EXPECT_EQ(r.flags & kInterruptFlag, 0);
    EXPECT_EQ(b.firmware.vectors, std::vector<uint8_t>{0x20});
}

// Code changed after it ran, each time run as it now is: a loop that
// raises its own immediate, a routine that REP MOVSB copies over, and a
// routine whose second instruction changes and is entered first there.
TEST_P(OnEachTier, CodeChangedAfterItRanRunsItsNewBytes) {
    struct Case {
        const char* name;
        std::vector<uint8_t> routine;  // at 0200h
        std::vector<uint8_t> program;
        uint16_t ax, bx;
    };
    const std::vector<Case> cases = {
        {"loop",
         {},
         {0xB9, 0x03, 0x00,        // MOV CX, 3
          0xB0, 0x01,              // MOV AL, 1
          0x00, 0xC3,              // ADD BL, AL
          0xFE, 0x06, 0x04, 0x01,  // INC BYTE [0104h]: the MOV's immediate
          0xE2, 0xF6,              // LOOP to the MOV
          0xCD, 0x20},
         0x0003, 1 + 2 + 3},
        {"rep movsb",
         {0xB0, 0x01, 0xC3},
         {0xE8, 0xFD, 0x00, 0x88, 0xC3,  // CALL 0200h; MOV BL, AL
          0xBE, 0x80, 0x01,              // MOV SI, 0180h: MOV AL, 5; RET
          0xBF, 0x00, 0x02,              // MOV DI, 0200h
          0xB9, 0x03, 0x00, 0xFC,        // MOV CX, 3; CLD
          0xF3, 0xA4,                    // REP MOVSB
          0xE8, 0xEC, 0x00,              // CALL 0200h
          0xCD, 0x20},
         0x0005, 0x0001},
        {"entered inside",
         {0xB0, 0x01, 0xB4, 0x01, 0xC3},  // MOV AL, 1; MOV AH, 1; RET
         {0xE8, 0xFD, 0x00,               // CALL 0200h
          0xC6, 0x06, 0x03, 0x02, 0x02,   // MOV BYTE [0203h], 2
          0xE8, 0xF7, 0x00,               // CALL 0202h
          0xB4, 0x00,                     // MOV AH, 0
          0xE8, 0xF0, 0x00,               // CALL 0200h
          0xCD, 0x20},
         0x0201, 0x0000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bench b;
        b.load(kCodeSegment, 0x0180, {0xB0, 0x05, 0xC3});
        b.load(kCodeSegment, 0x0200, c.routine);
        b.start(c.program, 0);
        const Processor::Outcome out = b.cpu->run();
        ASSERT_FALSE(out.fault) << out.message;
        const X86Registers r = b.cpu->registers();
        EXPECT_EQ(r.ax, c.ax);
        EXPECT_EQ(r.bx, c.bx);
    }
}

TEST_P(OnEachTier, UnknownInstructionStopsWithItsBytesAndAddress) {
    Bench b;
    b.start({kNop, 0x0F, 0x0B}, kInterruptFlag);  // UD2
    const Processor::Outcome out = b.cpu->run();
    EXPECT_TRUE(out.fault);
    EXPECT_EQ(out.message, "invalid instruction 0f 0b at 1000:0101");
}

// FLAGS bits 12 to 15 as PUSHF stores them, after POPF cleared them and
// after it set bits 12 to 14 (IOPL and NT): an 8086 keeps all four set, a
// 286 in real mode keeps them clear, a 386 takes IOPL and NT and keeps
// bit 15 clear.
struct FlagsCase {
    const char* name;
    sim::CpuModel model;
    uint16_t after_clear;  // bits 12-15
    uint16_t after_set;
};
// Its name in the test's name and in failures.
void PrintTo(const FlagsCase& c, std::ostream* os) { *os << c.name; }

class PushfWord : public testing::TestWithParam<FlagsCase> {};

TEST_P(PushfWord, ShowsTheBitsOfItsProcessor) {
    const FlagsCase& c = GetParam();
    Bench b(c.model);
    // PUSHF; POP AX; AND AX, 0FFFh; PUSH AX; POPF; PUSHF; POP BX;
    // OR AX, 7000h; PUSH AX; POPF; PUSHF; POP CX; INT 20h
    b.start(
        {0x9C, 0x58, 0x25, 0xFF, 0x0F, 0x50, 0x9D, 0x9C, 0x5B, 0x0D, 0x00, 0x70, 0x50, 0x9D, 0x9C, 0x59, 0xCD, 0x20},
        0);
    const Processor::Outcome out = b.cpu->run();
    ASSERT_FALSE(out.fault) << out.message;
    const X86Registers r = b.cpu->registers();
    EXPECT_EQ(r.bx & 0xF000, c.after_clear);
    EXPECT_EQ(r.cx & 0xF000, c.after_set);
}

INSTANTIATE_TEST_SUITE_P(Processor, PushfWord,
                         testing::Values(FlagsCase{"i8086", sim::CpuModel::i8086, 0xF000, 0xF000},
                                         FlagsCase{"i286", sim::CpuModel::i286, 0x0000, 0x0000},
                                         FlagsCase{"i386", sim::CpuModel::i386, 0x0000, 0x7000}),
                         [](const testing::TestParamInfo<FlagsCase>& info) { return std::string(info.param.name); });

struct ModelInstructionCase {
    const char* name;
    std::vector<uint8_t> instruction;
    bool on_8086, on_286;
};
// Its name in the test's name and in failures.
void PrintTo(const ModelInstructionCase& c, std::ostream* os) { *os << c.name; }

class ModelInstructions : public testing::TestWithParam<ModelInstructionCase> {};

// An instruction that the processor does not have stops the run at it, as
// the invalid instruction of a 286 does (an 8086 would run something else).
TEST_P(ModelInstructions, OnlyThoseOfTheProcessorRun) {
    const ModelInstructionCase& c = GetParam();
    for (const auto& [model, runs] : {std::pair{sim::CpuModel::i8086, c.on_8086},
                                      std::pair{sim::CpuModel::i286, c.on_286}, std::pair{sim::CpuModel::i386, true}}) {
        Bench b(model);
        std::vector<uint8_t> code = {kNop};
        code.insert(code.end(), c.instruction.begin(), c.instruction.end());
        code.insert(code.end(), {0xCD, 0x20});
        b.start(code, 0);
        const Processor::Outcome out = b.cpu->run();
        EXPECT_EQ(out.fault, !runs) << static_cast<int>(model) << ": " << out.message;
        if (!runs) {
            EXPECT_EQ(out.message.substr(out.message.size() - 12), "at 1000:0101");
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Processor, ModelInstructions,
    testing::Values(ModelInstructionCase{"mov_ax", {0xB8, 0x34, 0x12}, true, true},
                    ModelInstructionCase{"es_rep_movsb", {0x26, 0xF3, 0xA4}, true, true},
                    ModelInstructionCase{"pusha_popa", {0x60, 0x61}, false, true},
                    ModelInstructionCase{"push_immediate", {0x68, 0x00, 0x01, 0x58}, false, true},
                    ModelInstructionCase{"shift_by_immediate", {0xC1, 0xE0, 0x04}, false, true},
                    ModelInstructionCase{"smsw", {0x0F, 0x01, 0xE0}, false, true},
                    ModelInstructionCase{"operand_size", {0x66, 0x40}, false, false},
                    ModelInstructionCase{"address_size", {0x67, 0x8B, 0x00}, false, false},
                    ModelInstructionCase{"fs_prefix", {0x64, 0x8A, 0x07}, false, false},
                    ModelInstructionCase{"cs_then_operand_size", {0x2E, 0x66, 0x8B, 0x07}, false, false},
                    ModelInstructionCase{"movzx", {0x0F, 0xB6, 0xC0}, false, false}),
    [](const testing::TestParamInfo<ModelInstructionCase>& info) { return std::string(info.param.name); });

// A page of the processor's view shown from other physical memory: the
// program's stores and its code are there, the RAM at its own address
// keeps what it held, and the firmware sees what the program sees.
TEST_P(OnEachTier, ARemappedPageIsWhereTheProgramsBytesGo) {
    constexpr uint32_t kExtended = 0x120000;
    std::vector<uint8_t> extended(sim::MemoryView::kPageBytes, 0);
    Bench b(sim::CpuModel::i386, [&](sim::Machine& machine, sim::MemoryView& view) {
        ASSERT_TRUE(machine.add_memory(kExtended, extended.data(), static_cast<uint32_t>(extended.size())));
        ASSERT_TRUE(view.remap(0x20000, sim::MemoryView::kPageBytes, kExtended, extended.data()));
    });
    // At 2000:0000: MOV BYTE [0010h], 5Ah; INT 20h. Entered by a far jump.
    b.load(0x2000, 0, {0xC6, 0x06, 0x10, 0x00, 0x5A, 0xCD, 0x20});
    b.start({0xB8, 0x00, 0x20, 0x8E, 0xD8, 0xEA, 0x00, 0x00, 0x00, 0x20}, 0);  // MOV AX, 2000h; MOV DS, AX; JMP 2000:0
    const Processor::Outcome out = b.cpu->run();
    ASSERT_FALSE(out.fault) << out.message;
    EXPECT_EQ(extended[0x10], 0x5A);
    EXPECT_EQ(extended[0], 0xC6);
    EXPECT_EQ(b.machine->ram()[0x20010], 0x00);
    EXPECT_EQ(b.cpu->read8(0x2000, 0x10), 0x5A);
    EXPECT_EQ(b.cpu->view().physical(0x20010), kExtended + 0x10);
}

// The firmware's block write lands where the program sees those bytes:
// half of it in a page that the view shows from other memory, and a write
// that reaches the segment's end goes on at its start.
TEST(Processor, ABlockWriteFollowsTheViewAndWrapsAtTheSegmentsEnd) {
    constexpr uint32_t kExtended = 0x120000;
    std::vector<uint8_t> extended(sim::MemoryView::kPageBytes, 0);
    Bench b(sim::CpuModel::i386, [&](sim::Machine& machine, sim::MemoryView& view) {
        ASSERT_TRUE(machine.add_memory(kExtended, extended.data(), static_cast<uint32_t>(extended.size())));
        ASSERT_TRUE(view.remap(0x21000, sim::MemoryView::kPageBytes, kExtended, extended.data()));
    });
    const uint8_t bytes[4] = {1, 2, 3, 4};
    b.cpu->write_block(0x2000, 0x0FFE, bytes, sizeof bytes);
    const uint8_t* ram = b.machine->ram();
    EXPECT_EQ(std::vector<uint8_t>(ram + 0x20FFE, ram + 0x21002), (std::vector<uint8_t>{1, 2, 0, 0}));
    EXPECT_EQ(std::vector<uint8_t>(extended.begin(), extended.begin() + 2), (std::vector<uint8_t>{3, 4}));
    b.cpu->write_block(0x3001, 0xFFFE, bytes, sizeof bytes);
    EXPECT_EQ(std::vector<uint8_t>(ram + 0x4000E, ram + 0x40012), (std::vector<uint8_t>{1, 2, 0, 0}));
    EXPECT_EQ(std::vector<uint8_t>(ram + 0x30010, ram + 0x30012), (std::vector<uint8_t>{3, 4}));
}

// Channel 1 (the codec's): masked, flip-flop, single read cycles with
// auto-initialise, 2:0000h, 100h bytes, unmasked.
const std::vector<uint8_t> kChannel1At20000 = {0xB0, 0x05, 0xE6, 0x0A, 0xE6, 0x0C, 0xB0, 0x59, 0xE6, 0x0B, 0xB0,
                                               0x00, 0xE6, 0x02, 0xE6, 0x02, 0xB0, 0xFF, 0xE6, 0x03, 0xB0, 0x00,
                                               0xE6, 0x03, 0xB0, 0x02, 0xE6, 0x83, 0xB0, 0x01, 0xE6, 0x0A};

std::vector<uint8_t> Joined(std::initializer_list<std::vector<uint8_t>> parts) {
    std::vector<uint8_t> all;
    for (const std::vector<uint8_t>& part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
}

struct WatchedStoreCase {
    const char* name;
    std::vector<uint8_t> store;  // after channel 1 is programmed
    std::vector<std::pair<uint32_t, uint32_t>> told;
    std::vector<std::pair<uint32_t, uint8_t>> memory;  // physical address, byte
};
// Its name in the test's name and in failures.
void PrintTo(const WatchedStoreCase& c, std::ostream* os) { *os << c.name; }

class WatchedStore : public CaseOnEachTier<WatchedStoreCase> {};

// A store of any width into the page that holds the block (2:0000h to
// 2:00FFh) lands, and the bytes of it in the block are told, also of one
// that begins in the page before or runs past the block's end, and also
// where the bytes already held what it stores.
TEST_P(WatchedStore, LandsAndTellsItsBytesInTheBlock) {
    const WatchedStoreCase& c = param();
    for (const bool held : {false, true}) {
        Bench b;
        std::vector<std::pair<uint32_t, uint32_t>> told;
        b.firmware.service = [&](uint8_t vector, Processor& cpu) {
            if (vector != 0x60) return false;
            for (const sim::MemoryWatch::Span& s : cpu.machine().board().stores().scan_all())
                told.emplace_back(s.phys, s.length);
            return true;
        };
        if (held)
            for (const auto& [at, byte] : c.memory) b.machine->ram()[at] = byte;
        b.start(Joined({kChannel1At20000, c.store, {0xCD, 0x60, 0xCD, 0x20}}), 0);
        const Processor::Outcome out = b.cpu->run();
        ASSERT_FALSE(out.fault) << out.message;
        EXPECT_EQ(told, c.told) << held;
        for (const auto& [at, byte] : c.memory) EXPECT_EQ(b.machine->ram()[at], byte) << std::hex << at;
    }
}

// MOV AX, segment; MOV ES, AX; MOV DI, offset.
std::vector<uint8_t> EsDi(uint16_t segment, uint16_t offset) {
    return {0xB8, static_cast<uint8_t>(segment), static_cast<uint8_t>(segment >> 8), 0x8E, 0xC0,
            0xBF, static_cast<uint8_t>(offset), static_cast<uint8_t>(offset >> 8)};
}

INSTANTIATE_TEST_SUITE_P(
    Processor, WatchedStore,
    testing::Combine(testing::Values(
        // MOV AL, 5Ah; MOV ES:[DI], AL
        WatchedStoreCase{"byte", Joined({EsDi(0x2000, 0x0010), {0xB0, 0x5A, 0x26, 0x88, 0x05}}), {{0x20010, 1}},
                         {{0x20010, 0x5A}}},
        // MOV AX, 0A55Ah; MOV ES:[DI], AX
        WatchedStoreCase{"word_past_the_end",
                         Joined({EsDi(0x2000, 0x00FF), {0xB8, 0x5A, 0xA5, 0x26, 0x89, 0x05}}),
                         {{0x200FF, 1}},
                         {{0x200FF, 0x5A}, {0x20100, 0xA5}}},
        // MOV EAX, 44332211h; MOV ES:[DI], EAX at 1FFFEh
        WatchedStoreCase{"dword_from_the_page_before",
                         Joined({EsDi(0x1FF0, 0x00FE), {0x66, 0xB8, 0x11, 0x22, 0x33, 0x44, 0x66, 0x26, 0x89, 0x05}}),
                         {{0x20000, 2}},
                         {{0x1FFFE, 0x11}, {0x1FFFF, 0x22}, {0x20000, 0x33}, {0x20001, 0x44}}},
        // MOV CX, 8; MOV AL, 77h; REP STOSB
        WatchedStoreCase{"string_past_the_end",
                         Joined({EsDi(0x2000, 0x00FC), {0xB9, 0x08, 0x00, 0xB0, 0x77, 0xF3, 0xAA}}),
                         {{0x200FC, 4}},
                         {{0x200FC, 0x77}, {0x20103, 0x77}, {0x20104, 0x00}}},
        WatchedStoreCase{"outside_the_block_in_its_page",
                         Joined({EsDi(0x2000, 0x0800), {0xB0, 0x5A, 0x26, 0x88, 0x05}}),
                         {},
                         {{0x20800, 0x5A}}}),
    testing::ValuesIn(kTiers)),
    CaseAndTier<WatchedStoreCase>);

// A 286's PUSHF word is made the model's also on a stack in the block's page.
TEST(Processor, The286sPushfWordInTheBlocksPageIsItsOwn) {
    Bench b(sim::CpuModel::i286);
    // MOV AX, 2000h; MOV SS, AX; MOV SP, 0800h; PUSHF; POP AX; OR AX, 7000h;
    // PUSH AX; POPF; PUSHF; POP CX; INT 20h
    b.start(Joined({kChannel1At20000, {0xB8, 0x00, 0x20, 0x8E, 0xD0, 0xBC, 0x00, 0x08, 0x9C, 0x58, 0x0D, 0x00, 0x70,
                                       0x50, 0x9D, 0x9C, 0x59, 0xCD, 0x20}}),
            0);
    const Processor::Outcome out = b.cpu->run();
    ASSERT_FALSE(out.fault) << out.message;
    EXPECT_EQ(b.cpu->registers().cx & 0xF000, 0);
}

// What the program stores into the DMA block while channel 1 (the codec's)
// is unmasked comes to the machine's store watch, wherever the block lies
// and however often the channel is reprogrammed; nothing else does. INT 60h
// hands the test what was told since the last one; INT 61h first writes four
// bytes at 3000:0080 as DOS's read does.
TEST_P(OnEachTier, StoresIntoTheProgrammedDmaBlockAreTold) {
    using Span = sim::MemoryWatch::Span;
    Bench b;
    std::vector<std::vector<std::pair<uint32_t, uint32_t>>> scans;
    b.firmware.service = [&](uint8_t vector, Processor& cpu) {
        if (vector != 0x60 && vector != 0x61) return false;
        if (vector == 0x61) {
            const uint8_t bytes[4] = {1, 2, 3, 4};
            cpu.write_block(0x3000, 0x0080, bytes, sizeof bytes);
        }
        std::vector<std::pair<uint32_t, uint32_t>> spans;
        for (const Span& s : cpu.machine().board().stores().scan_all()) spans.emplace_back(s.phys, s.length);
        scans.push_back(spans);
        return true;
    };
    // At 0200h: MOV ES:[DI], AL; RET.
    b.load(kCodeSegment, 0x0200, {0x26, 0x88, 0x05, 0xC3});
    std::vector<uint8_t> code;
    const auto add = [&](std::initializer_list<uint8_t> bytes) { code.insert(code.end(), bytes); };
    // MOV DI, at; CALL 0200h.
    const auto store_at = [&](uint16_t at) {
        add({0xBF, static_cast<uint8_t>(at), static_cast<uint8_t>(at >> 8)});
        const auto rel = static_cast<uint16_t>(0x0200 - (kEntry + code.size() + 3));
        add({0xE8, static_cast<uint8_t>(rel), static_cast<uint8_t>(rel >> 8)});
    };
    const auto es_to = [&](uint8_t high) { add({0xB8, 0x00, high, 0x8E, 0xC0}); };  // MOV AX, xx00h; MOV ES, AX
    es_to(0x20);
    store_at(0x0020);  // channel 1 still masked, as at power-on: the call is translated unwatched
    add({0xCD, 0x60});
    // Channel 1: masked, flip-flop, single read cycles with auto-initialise,
    // 2:0000h, 100h bytes, unmasked.
    add({0xB0, 0x05, 0xE6, 0x0A, 0xE6, 0x0C, 0xB0, 0x59, 0xE6, 0x0B, 0xB0, 0x00, 0xE6, 0x02, 0xE6, 0x02,
         0xB0, 0xFF, 0xE6, 0x03, 0xB0, 0x00, 0xE6, 0x03, 0xB0, 0x02, 0xE6, 0x83, 0xB0, 0x01, 0xE6, 0x0A});
    store_at(0x0010);
    store_at(0x0100);  // just past the block
    add({0xCD, 0x60});
    add({0xB0, 0x03, 0xE6, 0x83});  // page 3: the block moves to 30000h
    store_at(0x0030);
    es_to(0x30);
    store_at(0x0040);
    add({0xCD, 0x60, 0xCD, 0x61});
    add({0xB0, 0x05, 0xE6, 0x0A});  // masked: no transfer can run
    store_at(0x0050);
    add({0xCD, 0x60, 0xCD, 0x20});
    b.start(code, 0);
    const Processor::Outcome out = b.cpu->run();
    ASSERT_FALSE(out.fault) << out.message;
    using Spans = std::vector<std::pair<uint32_t, uint32_t>>;
    EXPECT_EQ(scans, (std::vector<Spans>{{}, {{0x20010, 1}}, {{0x30040, 1}}, {{0x30080, 4}}, {}}));
}

// A delay loop that reads a port and counts a register down: with the trace
// on every iteration runs one by one; without it the iterations that change
// nothing but the time may pass at once. Either way the timer's interrupts
// come at the same iteration and time, a bound stops the run at the same
// instruction, and the run ends with the same registers, time and count.
struct DelayLoopCase {
    const char* name;
    std::vector<uint8_t> loop;  // from the IN to the jump back
    uint16_t port;
    uint16_t flags;  // at the entry
    uint32_t count;  // in ECX, EBX and ESI
    // Past the loop's end: a loop that overran stops there.
    sim::Nanos time_limit = 1'000'000'000;
    bool repeats = true;  // whether iterations may pass at once
};
void PrintTo(const DelayLoopCase& c, std::ostream* os) { *os << c.name; }

struct DelayLoopRun {
    Processor::Outcome outcome;
    std::string registers;           // and the time and instruction count, at the end
    std::vector<std::string> timer;  // the same, and the return IP, at each timer entry
    std::vector<uint64_t> polls;
    uint64_t repeated = 0;
};

std::string StateOf(const Processor& cpu, sim::Nanos since) {
    const X86Registers r = cpu.registers();
    char text[160];
    std::snprintf(text, sizeof text, "t=%lld n=%llu ax=%04x bx=%04x cx=%04x dx=%04x si=%04x sp=%04x ip=%04x fl=%04x",
                  static_cast<long long>(cpu.machine().now() - since), static_cast<unsigned long long>(cpu.executed()),
                  r.ax, r.bx, r.cx, r.dx, r.si, r.sp, r.ip, r.flags);
    return text;
}

DelayLoopRun RunDelayLoop(const DelayLoopCase& c, bool traced) {
    constexpr uint8_t kTimerVector = 0x08;
    Bench b;
    if (traced) b.machine->trace().capture_in_memory(true);
    DelayLoopRun run;
    sim::Nanos start = 0;
    b.firmware.service = [&](uint8_t vector, Processor& cpu) {
        if (vector == kTimerVector) {
            const X86Registers r = cpu.registers();
            run.timer.push_back(StateOf(cpu, start) + " at " + std::to_string(cpu.read16(r.ss, r.sp)));
        }
        return false;
    };
    const auto le32 = [](uint32_t v) {
        return std::vector<uint8_t>{static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8),
                                    static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 24)};
    };
    // MOV DX, port; MOV ECX/EBX/ESI, count; the loop; INT 20h.
    std::vector<uint8_t> code = {0xBA, static_cast<uint8_t>(c.port), static_cast<uint8_t>(c.port >> 8)};
    for (const uint8_t mov : std::initializer_list<uint8_t>{0xB9, 0xBB, 0xBE}) {
        code.insert(code.end(), {0x66, mov});
        const std::vector<uint8_t> count = le32(c.count);
        code.insert(code.end(), count.begin(), count.end());
    }
    code.insert(code.end(), c.loop.begin(), c.loop.end());
    code.insert(code.end(), {0xCD, 0x20});
    b.start(code, c.flags);
    start = b.machine->now();
    b.cpu->set_time_limit(start + c.time_limit);
    run.outcome = b.cpu->run();
    run.registers = StateOf(*b.cpu, start);
    run.polls = b.firmware.polls;
    run.repeated = b.cpu->repeated_iterations();
    return run;
}

class DelayLoop : public CaseOnEachTier<DelayLoopCase> {};

TEST_P(DelayLoop, EndsAndIsInterruptedAsIterationByIteration) {
    const DelayLoopCase& c = param();
    const DelayLoopRun fast = RunDelayLoop(c, false);
    const DelayLoopRun traced = RunDelayLoop(c, true);
    EXPECT_EQ(traced.repeated, 0u);
    EXPECT_EQ(fast.repeated > 0, c.repeats) << fast.repeated;
    EXPECT_EQ(fast.outcome.fault, traced.outcome.fault);
    EXPECT_EQ(fast.outcome.machine_stop, traced.outcome.machine_stop);
    EXPECT_EQ(fast.outcome.message, traced.outcome.message);
    EXPECT_EQ(fast.registers, traced.registers);
    EXPECT_EQ(fast.timer, traced.timer);
    EXPECT_EQ(fast.polls, traced.polls);
    // The loop outlasts the timer's first period (54.9 ms) or ends at a bound.
    EXPECT_TRUE(!fast.timer.empty() || fast.outcome.machine_stop) << fast.registers;
}

constexpr uint16_t kBoardIndexPort = 0x334;  // base 330h + 4
constexpr uint16_t kDmaStatusPort = 0x08;    // reading it clears the terminal counts
constexpr uint32_t kTwoPeriods = 0x20000;    // a 16-bit count of it is 0: 65536 times

INSTANTIATE_TEST_SUITE_P(
    Processor, DelayLoop,
    testing::Combine(testing::Values(
        // IN AL, DX; DEC ECX; JNZ back.
        DelayLoopCase{"dec_ecx", {0xEC, 0x66, 0x49, 0x75, 0xFB}, kBoardIndexPort, kInterruptFlag, kTwoPeriods},
        // IN AL, DX; DEC CX (FF C9); JNZ back.
        DelayLoopCase{"dec_cx_ff", {0xEC, 0xFF, 0xC9, 0x75, 0xFB}, kBoardIndexPort, kInterruptFlag, kTwoPeriods},
        // IN AL, DX; SUB BX, 1; JNZ back.
        DelayLoopCase{"sub_bx", {0xEC, 0x83, 0xEB, 0x01, 0x75, 0xFA}, kBoardIndexPort, kInterruptFlag, kTwoPeriods},
        // IN AL, DX; DEC SI; JNZ back.
        DelayLoopCase{"dec_si", {0xEC, 0x4E, 0x75, 0xFC}, kBoardIndexPort, kInterruptFlag, kTwoPeriods},
        // IN AL, DX; LOOP back; and with ECX (67h).
        DelayLoopCase{"loop", {0xEC, 0xE2, 0xFD}, kBoardIndexPort, kInterruptFlag, kTwoPeriods},
        DelayLoopCase{"loop_ecx", {0xEC, 0x67, 0xE2, 0xFC}, kBoardIndexPort, kInterruptFlag, kTwoPeriods},
        // The run's time limit falls inside the loop.
        DelayLoopCase{
            "time_limit", {0xEC, 0x66, 0x49, 0x75, 0xFB}, kBoardIndexPort, kInterruptFlag, kTwoPeriods, 150'000'000},
        // Interrupts disabled for 2 s and more: the hang bound, after several
        // of the core's runs of 2^20 instructions.
        DelayLoopCase{"hang", {0xEC, 0x66, 0x49, 0x75, 0xFB}, kBoardIndexPort, 0, 0x200000, 3'000'000'000},
        // Reads of the DMA controller's status, and of the board
        // controller's index and data together, do not pass at once.
        DelayLoopCase{"dma_status",
                      {0xEC, 0x66, 0x49, 0x75, 0xFB},
                      kDmaStatusPort,
                      kInterruptFlag,
                      kTwoPeriods,
                      1'000'000'000,
                      false},
        DelayLoopCase{"index_and_data",
                      {0xED, 0x66, 0x49, 0x75, 0xFB},
                      kBoardIndexPort,
                      kInterruptFlag,
                      kTwoPeriods,
                      1'000'000'000,
                      false}),
    testing::ValuesIn(kTiers)),
    CaseAndTier<DelayLoopCase>);

// A loop of 65536 instructions, 5 us each, that turns hot in the middle of
// the run and is entered again from each timer interrupt's return: whatever
// tier each part runs on, the same registers, time and instruction count at
// each timer entry, with the same return address, and at the end.
TEST(Processor, ALoopTurningHotMidRunIsAsAllTranslatedAndAllInterpreted) {
    struct Case {
        const char* name;
        std::vector<uint8_t> body;  // with the LOOP, four instructions; 4096 times, four times over
    };
    const std::vector<Case> cases = {
        // ADC AX, CX; MOV [0400h], AX; ADD BX, AX: the carry goes round the loop
        {"alu_and_store", {0x11, 0xC8, 0xA3, 0x00, 0x04, 0x01, 0xC3}},
        // CALL 0600h (INC SI; RET) behind the loop
        {"call", {0xE8, 0xF7, 0x04}},
        // FNINIT and FLD1, which the interpreter leaves to the engine, then INC DI
        {"left_to_the_engine", {0xDB, 0xE3, 0xD9, 0xE8, 0x47}},
    };
    constexpr uint8_t kTimerVector = 0x08;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> runs[4];
        const uint64_t tiers[] = {sim::X86Core::kTranslateAll, 200, 5000, sim::X86Core::kInterpretAll};
        for (int t = 0; t < 4; ++t) {
            constexpr sim::Nanos kInstructionTime = 5000;
            Bench b(sim::CpuModel::i386, {}, kInstructionTime, tiers[t]);
            const sim::Nanos start = b.machine->now();
            b.firmware.service = [&](uint8_t vector, Processor& cpu) {
                if (vector == kTimerVector) {
                    const X86Registers r = cpu.registers();
                    runs[t].push_back(StateOf(cpu, start) + " at " + std::to_string(cpu.read16(r.ss, r.sp)));
                }
                return false;
            };
            b.load(kCodeSegment, 0x0600, {0x46, 0xC3});
            const auto back = static_cast<uint8_t>(-static_cast<int>(c.body.size() + 2));
            // MOV DX, 4; MOV CX, 1000h; the body; LOOP; DEC DX; JNZ to the MOV CX; INT 20h.
            std::vector<uint8_t> code = {0xBA, 0x04, 0x00, 0xB9, 0x00, 0x10};
            code.insert(code.end(), c.body.begin(), c.body.end());
            const auto outer = static_cast<uint8_t>(-static_cast<int>(c.body.size() + 2 + 3 + 3));
            code.insert(code.end(), {0xE2, back, 0x4A, 0x75, outer, 0xCD, 0x20});
            b.start(code, kInterruptFlag);
            const Processor::Outcome out = b.cpu->run();
            ASSERT_FALSE(out.fault) << out.message;
            runs[t].push_back(StateOf(*b.cpu, start));
        }
        EXPECT_GT(runs[0].size(), 3u) << "the timer came during the loop";
        for (int t = 1; t < 4; ++t) EXPECT_EQ(runs[t], runs[0]) << tiers[t];
    }
}

}  // namespace
