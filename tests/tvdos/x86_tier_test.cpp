// The x86 core's two tiers against each other, over memory of the test's
// own and a host that records every boundary: whether an instruction runs
// interpreted or translated, and whenever it turns from one to the other,
// the program sees the same boundaries, stops, registers and memory, and
// the same count of instructions.
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "sim/x86_core.h"

namespace {

using sim::X86Core;

constexpr uint32_t kMemoryBytes = 0x100000;
constexpr uint16_t kSegment = 0x1000;
constexpr uint16_t kEntry = 0x0100;
constexpr uint32_t kBase = uint32_t{kSegment} * 16;
constexpr uint8_t kHlt = 0xF4;

// Every boundary as a line; a stop at every stop_every-th one that passes.
class RecordingHost final : public X86Core::Host {
public:
    explicit RecordingHost(uint64_t stop_every) : stop_every_(stop_every) {}
    bool at_boundary(uint32_t linear, uint32_t length) override {
        char line[32];
        std::snprintf(line, sizeof line, "%05x+%u", linear, length);
        boundaries.emplace_back(line);
        if (stop_every_ != 0 && !stopped_ && ++passed_ % stop_every_ == 0) {
            stopped_ = true;  // the same boundary passes when the run comes back to it
            return true;
        }
        stopped_ = false;
        return false;
    }
    uint8_t port_in(uint16_t port) override {
        boundaries.push_back("in " + std::to_string(port));
        return static_cast<uint8_t>(port);
    }
    void port_out(uint16_t port, uint8_t value) override {
        boundaries.push_back("out " + std::to_string(port) + " " + std::to_string(value));
    }
    std::vector<std::string> boundaries;

private:
    uint64_t stop_every_;
    uint64_t passed_ = 0;
    bool stopped_ = false;
};

struct Outcome {
    std::vector<std::string> stops;  // each run's stop, where and after how many instructions
    std::vector<std::string> boundaries;
    std::string registers;
    std::vector<uint8_t> data;  // 1000:0200 to 1000:0210
    bool operator==(const Outcome&) const = default;
};

void PrintTo(const Outcome& o, std::ostream* os) {
    *os << o.registers << ", " << o.stops.size() << " stops, " << o.boundaries.size() << " boundaries";
}

std::string RegistersOf(const X86Core& core) {
    const sim::X86Registers r = core.registers();
    char text[128];
    std::snprintf(text, sizeof text, "ax=%04x bx=%04x cx=%04x dx=%04x si=%04x di=%04x sp=%04x ip=%04x fl=%04x n=%llu",
                  r.ax, r.bx, r.cx, r.dx, r.si, r.di, r.sp, r.ip, r.flags,
                  static_cast<unsigned long long>(core.executed()));
    return text;
}

// The program from 1000:0100 to its HLT (at most 64 runs), in runs of the
// lengths given in turn.
Outcome RunProgram(const std::vector<uint8_t>& program, uint64_t cold_runs, const std::vector<uint64_t>& slices,
            uint64_t stop_every) {
    std::vector<uint8_t> memory(kMemoryBytes, 0);
    std::copy(program.begin(), program.end(), memory.begin() + kBase + kEntry);
    RecordingHost host(stop_every);
    std::string error;
    const std::unique_ptr<X86Core> core =
        X86Core::create(sim::MemoryView(memory.data()), host, sim::CpuModel::i386, error, cold_runs);
    Outcome out;
    if (!core) {
        ADD_FAILURE() << error;
        return out;
    }
    sim::X86Registers r;
    r.cs = r.ds = r.es = r.ss = kSegment;
    r.ip = kEntry;
    r.sp = 0xFFFE;
    r.flags = 0x0002;
    core->set_registers(r);
    constexpr int kMostRuns = 4096;
    for (int i = 0; i < kMostRuns; ++i) {
        const X86Core::Stop stop = core->run(slices[i % slices.size()]);
        out.stops.push_back(std::to_string(static_cast<int>(stop)) + " " + RegistersOf(*core));
        if (stop == X86Core::Stop::halt) break;
        if (stop != X86Core::Stop::count && stop != X86Core::Stop::boundary) {
            ADD_FAILURE() << "stopped with " << static_cast<int>(stop);
            break;
        }
    }
    out.boundaries = host.boundaries;
    out.registers = RegistersOf(*core);
    out.data.assign(memory.begin() + kBase + 0x200, memory.begin() + kBase + 0x210);
    return out;
}

// Bytes laid out in a row.
std::vector<uint8_t> Code(std::initializer_list<std::vector<uint8_t>> parts) {
    std::vector<uint8_t> all;
    for (const std::vector<uint8_t>& part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
}

// MOV CX, 20; then the body, LOOP back to it.
std::vector<uint8_t> Loop(const std::vector<uint8_t>& body) {
    const auto back = static_cast<uint8_t>(-static_cast<int>(body.size() + 2));
    return Code({{0xB9, 0x14, 0x00}, body, {0xE2, back}});
}

// The program with NOPs up to 1000:0180 and a routine there.
std::vector<uint8_t> WithRoutine(std::vector<uint8_t> program, const std::vector<uint8_t>& routine) {
    constexpr size_t kRoutine = 0x80;
    program.resize(kRoutine, 0x90);
    program.insert(program.end(), routine.begin(), routine.end());
    return program;
}

// FNINIT; FLD1; FADD ST0, ST0; FISTP WORD [0200h]: 2 there, 4 had the
// FADD run twice. The interpreter leaves the FPU's instructions to the engine.
const std::vector<uint8_t> kFpuTwo = {0xDB, 0xE3, 0xD9, 0xE8, 0xD8, 0xC0, 0xDF, 0x1E, 0x00, 0x02};

struct TierCase {
    const char* name;
    std::vector<uint8_t> program;
};
void PrintTo(const TierCase& c, std::ostream* os) { *os << c.name; }

const TierCase kPrograms[] = {
    // ADD AX, CX; MOV [0202h], AX; INC BYTE [0204h]; PUSH AX; POP DX
    {"alu_and_stores", Code({Loop({0x01, 0xC8, 0xA3, 0x02, 0x02, 0xFE, 0x06, 0x04, 0x02, 0x50, 0x5A}), {kHlt}})},
    // CALL 0180h (ADD BX, CX; RET), a routine that turns hot with the loop
    {"call", WithRoutine(Code({Loop({0xE8, 0x7A, 0x00}), {kHlt}}), {0x01, 0xCB, 0xC3})},
    // MOV SI, 0100h; MOV DI, 0206h; PUSH CX; MOV CX, 4; CLD; REP MOVSB; POP CX
    {"rep_movsb",
     Code({Loop({0xBE, 0x00, 0x01, 0xBF, 0x06, 0x02, 0x51, 0xB9, 0x04, 0x00, 0xFC, 0xF3, 0xA4, 0x59}), {kHlt}})},
    // MOV AL, CL; OUT 70h, AL; IN AL, 71h; ADD BH, AL: the port accesses in their order
    {"ports", Code({Loop({0x88, 0xC8, 0xE6, 0x70, 0xE4, 0x71, 0x00, 0xC7}), {kHlt}})},
    // The FPU's instructions in the middle of the loop
    {"left_to_the_engine", Code({Loop(Code({{0x43}, kFpuTwo, {0x43}})), {kHlt}})},
};

// Short runs and stops at boundaries, so that stops fall in either tier
// and the next run begins in the other.
const std::vector<uint64_t> kSlices = {1, 2, 3, 5, 7, 11, 64};
constexpr uint64_t kStopEvery = 13;

class Tiers : public testing::TestWithParam<TierCase> {};

TEST_P(Tiers, GiveTheTranslatedRunsBoundariesStopsAndState) {
    const std::vector<uint8_t>& program = GetParam().program;
    const Outcome translated = RunProgram(program, X86Core::kTranslateAll, kSlices, kStopEvery);
    ASSERT_GT(translated.stops.size(), 10u);
    for (const uint64_t cold_runs : {uint64_t{1}, uint64_t{2}, uint64_t{5}, uint64_t{19}, X86Core::kInterpretAll}) {
        SCOPED_TRACE(cold_runs);
        EXPECT_EQ(RunProgram(program, cold_runs, kSlices, kStopEvery), translated);
    }
    // One long run, without stops, to the same end.
    const Outcome whole = RunProgram(program, X86Core::kTranslateAll, {1u << 20}, 0);
    EXPECT_EQ(whole.registers, translated.registers);
    EXPECT_EQ(whole.data, translated.data);
    EXPECT_EQ(RunProgram(program, 3, {1u << 20}, 0), whole);
}

INSTANTIATE_TEST_SUITE_P(X86Core, Tiers, testing::ValuesIn(kPrograms),
                         [](const testing::TestParamInfo<TierCase>& info) { return std::string(info.param.name); });

// An instruction that the interpreter leaves to the engine, between
// interpreted ones, runs once and is counted once.
TEST(X86Core, AnInstructionLeftToTheEngineRunsOnceAndIsCountedOnce) {
    const std::vector<uint8_t> program = Code({{0x43}, kFpuTwo, {0x43, kHlt}});  // INC BX; ...; INC BX; HLT
    const Outcome interpreted = RunProgram(program, X86Core::kInterpretAll, {1u << 20}, 0);
    EXPECT_EQ(interpreted.data[0], 2);
    EXPECT_EQ(interpreted.boundaries.size(), 7u);  // INC, four of the FPU's, INC, HLT
    EXPECT_EQ(interpreted.stops.back().substr(interpreted.stops.back().find("n=")), "n=7");
    EXPECT_EQ(interpreted, RunProgram(program, X86Core::kTranslateAll, {1u << 20}, 0));
}

// A routine run hot (translated), then rewritten by a store of code that
// runs interpreted: its next call runs its new bytes, translated again.
TEST(X86Core, TranslatedCodeRewrittenByAnInterpretedStoreRunsItsNewBytes) {
    const std::vector<uint8_t> program =
        WithRoutine(Code({Loop({0xE8, 0x7A, 0x00}),                   // CALL 0180h, twenty times
                          {0xC6, 0x06, 0x81, 0x01, 0x07},             // MOV BYTE [0181h], 7
                          {0xE8, 0x70, 0x00, 0xA3, 0x00, 0x02, kHlt}}),  // CALL 0180h; MOV [0200h], AX; HLT
                    {0xB0, 0x01, 0xC3});                              // MOV AL, 1; RET
    for (const uint64_t cold_runs : {X86Core::kTranslateAll, uint64_t{2}, X86Core::kInterpretAll}) {
        SCOPED_TRACE(cold_runs);
        const Outcome out = RunProgram(program, cold_runs, {1u << 20}, 0);
        EXPECT_EQ(out.data[0], 7);
    }
}

// Encodings that a 386 refuses, and that the engine must never be given to
// translate, behind instructions that run first: refused at their own
// address on either tier, with what came before them done.
TEST(X86Core, ARefusedEncodingStopsAtItselfOnEitherTier) {
    struct Case {
        std::vector<uint8_t> refused;
    };
    const Case cases[] = {{{0xFF, 0xD8}}, {{0xF0, 0x38, 0x00}}, {{0xF0, 0x0F, 0xA3, 0xC0}}, {{0x0F, 0x05}}};
    for (const Case& c : cases) {
        // MOV AX, 1; INC AX; the refused one.
        const std::vector<uint8_t> program = Code({{0xB8, 0x01, 0x00, 0x40}, c.refused, {kHlt}});
        for (const uint64_t cold_runs : {X86Core::kTranslateAll, X86Core::kInterpretAll}) {
            SCOPED_TRACE(testing::Message() << std::hex << int{c.refused[1]} << " " << cold_runs);
            std::vector<uint8_t> memory(kMemoryBytes, 0);
            std::copy(program.begin(), program.end(), memory.begin() + kBase + kEntry);
            RecordingHost host(0);
            std::string error;
            const std::unique_ptr<X86Core> core =
                X86Core::create(sim::MemoryView(memory.data()), host, sim::CpuModel::i386, error, cold_runs);
            ASSERT_TRUE(core) << error;
            sim::X86Registers r;
            r.cs = r.ds = r.ss = kSegment;
            r.ip = kEntry;
            r.sp = 0xFFFE;
            r.flags = 0x0002;
            core->set_registers(r);
            EXPECT_EQ(core->run(100), X86Core::Stop::invalid_instruction);
            EXPECT_EQ(core->registers().ip, kEntry + 4);
            EXPECT_EQ(core->registers().ax, 2);
            EXPECT_EQ(core->executed(), 2u);
        }
    }
}

}  // namespace
