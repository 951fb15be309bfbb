// The x86 core's interpreting tier against the engine it stands in for
// (tests/tvdos/x86_differential.h): every one-byte and two-byte opcode,
// each group opcode with each /reg, every ModRM and SIB byte of 16- and
// 32-bit addressing, the operand and address size prefixes, segment
// overrides, REP, REPE and REPNE, LOCK; each from states and immediates of
// the values that carry, overflow, give zero or parity, and of a seeded
// generator, so that each run holds the same cases. An instruction the
// interpreter leaves to the engine is no failure, but it must have changed
// nothing; how many forms it left is printed.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "sim/x86_decode.h"
#include "tests/tvdos/tvplay_com.h"
#include "tests/tvdos/x86_differential.h"

namespace {

using sim::X86State;
using tvtest::X86Case;
using tvtest::X86Verdict;

constexpr int kCs = 1, kSs = 2, kEcx = 1, kEbx = 3, kEsp = 4, kEsi = 6, kEdi = 7;
// The flags a program can set in real mode, the trap flag left out: the
// engine would single-step.
constexpr uint32_t kSettableFlags = 0x7ED5;
constexpr uint32_t kFixedFlags = 0x0002;
constexpr uint32_t kLastCodeSegment = 0xEFFF;
constexpr uint16_t kPageSegmentMask = 0xFF00;
// REP counts near the end of a repeat, where the prefix ends it.
constexpr uint32_t kLongestRepeat = 3;
constexpr uint8_t kOperandSize = 0x66, kAddressSize = 0x67, kLock = 0xF0, kRep = 0xF3, kRepne = 0xF2;
constexpr uint8_t kTwoByte = 0x0F;
// All of memory compared once for so many cases: most cases store little.
constexpr size_t kFullCheckEvery = 64;

// splitmix64: a fixed seed, the same cases on every run and machine.
class Prng {
public:
    explicit Prng(uint64_t seed) : state_(seed) {}
    uint64_t next() {
        uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    uint32_t below(uint32_t n) { return static_cast<uint32_t>(next() % n); }
    bool chance(uint32_t in) { return below(in) == 0; }

private:
    uint64_t state_;
};

// Register values at the edges of 8, 16 and 32 bits, the shift and rotate
// counts around a width, and a few that index memory near the bottom.
constexpr uint32_t kEdgeValues[] = {0,      1,          2,          7,          8,          9,          0x10,
                                    0x11,   0x1F,       0x20,       0x21,       0x7F,       0x80,       0xFF,
                                    0x100,  0x7FFF,     0x8000,     0xFFFF,     0x10000,    0x7FFFFFFF, 0x80000000,
                                    0xFFFF8000, 0xFFFFFFFF, 0xFFFFFF80, 0x00FF00FF};
constexpr uint8_t kEdgeBytes[] = {0x00, 0x01, 0x02, 0x07, 0x08, 0x10, 0x1F, 0x20, 0x7F, 0x80, 0x81, 0xFE, 0xFF};
// Stack pointers that wrap, or whose word straddles the segment's end.
constexpr uint16_t kEdgeStacks[] = {0x0000, 0x0001, 0x0002, 0xFFFE, 0xFFFF, 0x8000, 0x0100};

uint32_t RegisterValue(Prng& r, bool wide) {
    if (r.chance(2)) return kEdgeValues[r.below(std::size(kEdgeValues))];
    const auto v = static_cast<uint32_t>(r.next());
    return wide ? v : v & 0xFFFF;
}

// wide: the upper halves as random as the lower ones; otherwise zero, so
// that 32-bit addresses stay mostly in memory.
X86State RandomState(Prng& r, bool wide) {
    X86State s;
    for (uint32_t& g : s.gpr) g = RegisterValue(r, wide);
    const uint32_t sp = r.chance(2) ? kEdgeStacks[r.below(std::size(kEdgeStacks))] : r.below(0x10000);
    s.gpr[kEsp] = (wide ? static_cast<uint32_t>(r.next()) & 0xFFFF0000u : 0) | sp;
    s.eflags = kFixedFlags | (static_cast<uint32_t>(r.next()) & kSettableFlags);
    for (uint16_t& seg : s.sreg) seg = static_cast<uint16_t>(r.next());
    s.sreg[kCs] = static_cast<uint16_t>(r.below(kLastCodeSegment + 1));
    s.eip = r.chance(4) ? tvtest::kX86CaseMaxIp - r.below(0x20) : r.below(tvtest::kX86CaseMaxIp + 1);
    return s;
}

// The bytes after a form's lead: displacements and immediates, half of
// them edge bytes.
std::vector<uint8_t> Filler(Prng& r) {
    std::vector<uint8_t> bytes(sim::kMaxInstructionBytes);
    for (uint8_t& b : bytes) b = r.chance(2) ? kEdgeBytes[r.below(std::size(kEdgeBytes))] : static_cast<uint8_t>(r.next());
    return bytes;
}

struct Form {
    std::vector<uint8_t> lead;  // prefixes, opcode and, where the form fixes it, ModRM and SIB
    int states = 4;             // cases from it
    // Registers (by their encoding) set over each random state.
    std::vector<std::pair<int, uint32_t>> fixed = {};
    // The stack just past the code, so that the pushes land on the
    // instruction's own bytes: SS = CS, SP = IP + 2 and on.
    bool stack_over_code = false;
    // The data segments' bases on a page, so that the last offsets of a
    // page end it.
    bool page_segments = false;
};

bool TakesModrm(std::vector<uint8_t> opcode) {
    opcode.resize(sim::kMaxInstructionBytes, 0);
    return sim::DecodeX86(opcode.data(), opcode.size()).has_modrm;
}

// Every /reg, with a register and with each of the three memory forms.
std::vector<uint8_t> ModrmSample() {
    std::vector<uint8_t> out;
    for (int reg = 0; reg < 8; ++reg) {
        const int r = reg << 3;
        out.push_back(static_cast<uint8_t>(0xC0 | r | ((reg + 3) & 7)));
        out.push_back(static_cast<uint8_t>(0xC0 | r | reg));
        out.push_back(static_cast<uint8_t>(0x00 | r | ((reg + 5) & 7)));
        out.push_back(static_cast<uint8_t>(0x40 | r | reg));
        out.push_back(static_cast<uint8_t>(0x80 | r | (7 - reg)));
    }
    return out;
}

// Each opcode of the one-byte map and of the 0F map, alone and with 66h;
// the one-byte map, where most of a program's instructions lie, from more
// states.
void AddOpcodeMaps(std::vector<Form>& forms) {
    constexpr int kOneByteStates = 8, kTwoByteStates = 4;
    const std::vector<uint8_t> modrms = ModrmSample();
    const auto add = [&](std::vector<uint8_t> opcode, int states) {
        for (bool operand32 : {false, true}) {
            std::vector<uint8_t> lead = opcode;
            if (operand32) lead.insert(lead.begin(), kOperandSize);
            if (!TakesModrm(opcode)) {
                forms.push_back({lead, states});
                continue;
            }
            for (uint8_t modrm : modrms) {
                forms.push_back({lead, states});
                forms.back().lead.push_back(modrm);
            }
        }
    };
    for (int op = 0; op < 256; ++op) {
        const auto b = static_cast<uint8_t>(op);
        if (!sim::x86_detail::IsPrefix(b) && b != kTwoByte) add({b}, kOneByteStates);
        if (b != 0x38 && b != 0x3A) add({kTwoByte, b}, kTwoByteStates);
    }
}

// Every ModRM byte of 16- and 32-bit addressing, and every SIB byte with
// each displacement, on a load, a store that reads too, and LEA.
void AddAddressing(std::vector<Form>& forms) {
    for (uint8_t op : {0x8B, 0x01, 0x8D}) {
        for (int modrm = 0; modrm < 256; ++modrm) {
            forms.push_back({{op, static_cast<uint8_t>(modrm)}, 2});
            forms.push_back({{kAddressSize, op, static_cast<uint8_t>(modrm)}, 2});
        }
        for (uint8_t mod : {0x04, 0x44, 0x84})
            for (int sib = 0; sib < 256; ++sib)
                forms.push_back({{kAddressSize, op, static_cast<uint8_t>(mod | ((sib & 7) << 3)), static_cast<uint8_t>(sib)}, 2});
    }
}

// Segment overrides on every way an instruction finds its data, the REP
// prefixes on every string instruction in each size, prefixes twice, LOCK.
void AddPrefixes(std::vector<Form>& forms) {
    const std::vector<std::vector<uint8_t>> data = {
        {0x8B, 0x07}, {0x8B, 0x46}, {0x89, 0x02}, {0xA1},       {0xA2},       {0xA4},       {0xA7},
        {0xAC},       {0x6E},       {0xD7},       {0xFF, 0x37}, {0x8F, 0x06}, {0x67, 0x8B, 0x04, 0x24},
        {0x67, 0x8B, 0x45}, {0xC4, 0x1C}, {0x0F, 0xB4, 0x07}, {0x80, 0x07}};
    for (uint8_t seg : {0x26, 0x2E, 0x36, 0x3E, 0x64, 0x65})
        for (const auto& d : data) {
            forms.push_back({{seg}, 6});
            forms.back().lead.insert(forms.back().lead.end(), d.begin(), d.end());
        }
    const std::vector<std::vector<uint8_t>> sizes = {{}, {kOperandSize}, {kAddressSize}, {kOperandSize, kAddressSize}};
    for (uint8_t rep : {kRep, kRepne})
        for (int op = 0x6C; op <= 0xAF; ++op) {
            if (op > 0x6F && op < 0xA4) continue;
            if (op == 0xA8 || op == 0xA9) continue;
            for (const auto& size : sizes) {
                std::vector<uint8_t> lead = size;
                lead.push_back(rep);
                lead.push_back(static_cast<uint8_t>(op));
                forms.push_back({lead, 8});
                forms.push_back({{0x26, rep, static_cast<uint8_t>(op)}, 2});
            }
        }
    // A plain string instruction, and the prefixes a 386 takes twice or in
    // any order.
    for (int op = 0xA4; op <= 0xAF; ++op) forms.push_back({{static_cast<uint8_t>(op)}, 8});
    for (const std::vector<uint8_t>& lead :
         std::vector<std::vector<uint8_t>>{{kOperandSize, kOperandSize, 0x01, 0xC8},
                                           {kAddressSize, kAddressSize, 0x8B, 0x00},
                                           {kRep, kRepne, 0xA6},
                                           {0x2E, 0x3E, 0x8B, 0x07},
                                           {kAddressSize, kOperandSize, 0x8B, 0x04, 0x88},
                                           {kRep, 0x90},
                                           {kRep, 0x01, 0xC8}})
        forms.push_back({lead, 4});
    // Runs of prefixes up to the 386's 15 bytes, and past them.
    for (size_t run : {13u, 14u, 15u})
        for (const std::vector<uint8_t>& insn :
             std::vector<std::vector<uint8_t>>{{0x26, 0x90}, {kOperandSize, 0x40}, {kRep, kTwoByte, 0xA5},
                                               {kAddressSize, 0x8B, 0x04}, {0x65, 0xC8}, {0x26, kTwoByte, 0x26},
                                               {0x65, kTwoByte, 0x25}, {kRep, kTwoByte, 0x27}}) {
            std::vector<uint8_t> lead(run - 1, insn[0]);
            lead.insert(lead.end(), insn.begin() + 1, insn.end());
            forms.push_back({lead, 2});
        }
    // LOCK before each instruction a 386 locks, on memory and on a register.
    const std::vector<std::vector<uint8_t>> lockable = {
        {0x00, 0x07}, {0x01, 0x07}, {0x09, 0x07}, {0x11, 0x07}, {0x19, 0x07}, {0x21, 0x07},
        {0x29, 0x07}, {0x31, 0x07}, {0x80, 0x37}, {0x83, 0x07}, {0x81, 0x2F}, {0xF6, 0x17},
        {0xF7, 0x1F}, {0xFE, 0x07}, {0xFF, 0x0F}, {0x86, 0x07}, {0x87, 0x07}, {0x0F, 0xAB, 0x07},
        {0x0F, 0xB3, 0x07}, {0x0F, 0xBB, 0x07}, {0x0F, 0xBA, 0x2F}, {0x01, 0xC0}, {0x0F, 0xA3, 0x07}};
    for (const auto& insn : lockable) {
        forms.push_back({{kLock}, 4});
        forms.back().lead.insert(forms.back().lead.end(), insn.begin(), insn.end());
    }
}

// Every way onto and off the stack from each stack pointer at the edge of
// the segment or of a page and from one just past the code, and loads, stores and strings at its last offsets, where a
// word or more wraps, runs past the segment or across a page.
void AddSegmentEnds(std::vector<Form>& forms) {
    const std::vector<std::vector<uint8_t>> stack = {
        {0x50}, {0x58}, {0x66, 0x50}, {0x66, 0x58}, {0x06}, {0x07}, {0x0E}, {0x16}, {0x17}, {0x1E}, {0x1F},
        {0x0F, 0xA0}, {0x0F, 0xA1}, {0x0F, 0xA8}, {0x0F, 0xA9}, {0x60}, {0x61}, {0x66, 0x60}, {0x66, 0x61},
        {0x68}, {0x6A}, {0x66, 0x68}, {0x8F, 0x07}, {0xFF, 0x37}, {0x9C}, {0x9D}, {0x66, 0x9C}, {0x66, 0x9D},
        {0xC2}, {0xC3}, {0xCA}, {0xCB}, {0xCF}, {0x66, 0xCF}, {0x66, 0xCB}, {0xE8}, {0x9A}, {0xFF, 0x17},
        {0xFF, 0x1F}, {0xC8}, {0xC9}, {0x66, 0xC9}, {0x66, 0xC8}, {0x66, 0xCA}, {0x66, 0xC3}};
    for (const auto& insn : stack) {
        for (uint16_t sp : kEdgeStacks) forms.push_back({insn, 2, {{kEsp, sp}}});
        forms.push_back({insn, 6, {}, true});
    }
    const std::vector<std::vector<uint8_t>> data = {
        {0x8B, 0x07}, {0x89, 0x07}, {0x66, 0x8B, 0x07}, {0x66, 0x89, 0x07}, {0x8B, 0x47, 0x01}, {0xFF, 0x07},
        {0xC4, 0x07}, {0x66, 0xC5, 0x07}, {0x0F, 0xA3, 0x07}, {0x0F, 0xBA, 0x2F}, {0xA5}, {0xAD}, {0xAB},
        {0x66, 0xA5}, {0xA7}, {0x6D}, {0x6F}, {0xD7}, {0x67, 0x8B, 0x03}, {0x67, 0x66, 0x89, 0x06}};
    for (const auto& insn : data) {
        for (uint32_t offset : {0xFFFFu, 0xFFFEu, 0xFFFDu, 0x0000u})
            forms.push_back({insn, 2, {{kEbx, offset}, {kEsi, offset}, {kEdi, offset}}});
        for (uint32_t offset : {0x0FFFu, 0x0FFEu, 0x0FFDu, 0xFFFFu})
            forms.push_back({insn, 2, {{kEbx, offset}, {kEsi, offset}, {kEdi, offset}}, false, true});
    }
    for (const auto& insn : stack)
        for (uint16_t sp : {0x1000, 0x1001, 0x0FFF, 0x0002}) forms.push_back({insn, 2, {{kEsp, sp}}, false, true});
}

std::vector<Form> Forms() {
    std::vector<Form> forms;
    AddOpcodeMaps(forms);
    AddAddressing(forms);
    AddPrefixes(forms);
    AddSegmentEnds(forms);
    return forms;
}

bool Prefixed(const std::vector<uint8_t>& lead, uint8_t prefix) {
    for (size_t i = 0; i < lead.size() && sim::x86_detail::IsPrefix(lead[i]); ++i)
        if (lead[i] == prefix) return true;
    return false;
}

std::string Hex(const std::vector<uint8_t>& bytes) {
    std::string s;
    for (uint8_t b : bytes) {
        char text[4];
        std::snprintf(text, sizeof text, "%s%02x", s.empty() ? "" : " ", b);
        s += text;
    }
    return s;
}

// The verdicts of a test's cases: the mismatches by form, each with its
// first case, and how many forms ran on both sides.
class Tally {
public:
    explicit Tally(tvtest::X86Differential& diff) : diff_(diff) {}

    // Each case of a form, the first once more with the bus stopping it.
    void form(const std::string& name, const std::vector<X86Case>& cases) {
        bool ran = false, refused = false;
        for (size_t i = 0; i < cases.size(); ++i)
            for (bool stop : {true, false}) {
                if (stop && i != 0) continue;
                const X86Verdict v = diff_.run(cases[i], stop);
                ++cases_;
                if (v.kind == X86Verdict::Kind::differs)
                    note(name, v, tvtest::DescribeX86Case(cases[i]) + (stop ? " (stopping)" : "") + " | " + v.what);
                ran = ran || (!stop && v.kind == X86Verdict::Kind::same);
                refused = refused || v.kind == X86Verdict::Kind::refused;
                compared_ += !stop && v.kind == X86Verdict::Kind::same;
            }
        ++forms_;
        unsupported_ += !ran && !refused;
        refused_ += !ran && refused;
    }

    // The last check of all of memory, the coverage, and one line a
    // mismatching form.
    size_t report() {
        if (const X86Verdict v = diff_.finish(); v.kind == X86Verdict::Kind::differs) note("last", v, v.what);
        std::printf("%zu forms, %zu cases: %zu compared with the engine; %zu forms left to it, %zu refused as on a 386\n",
                    forms_, cases_, compared_, unsupported_, refused_);
        for (const auto& [lead, m] : mismatches_)
            std::printf("MISMATCH %s (%zu cases): %s\n", lead.c_str(), m.cases, m.first.c_str());
        return mismatches_.size();
    }

private:
    struct Mismatch {
        size_t cases = 0;
        std::string first;
    };
    void note(const std::string& form, const X86Verdict& v, const std::string& what) {
        Mismatch& m = mismatches_[v.culprit.empty() ? form : "from " + Hex(v.culprit)];
        if (m.cases++ == 0) m.first = what;
    }

    tvtest::X86Differential& diff_;
    std::map<std::string, Mismatch> mismatches_;
    size_t forms_ = 0, cases_ = 0, compared_ = 0, unsupported_ = 0, refused_ = 0;
};

TEST(X86InterpreterDiff, EveryFormFromEdgeAndSeededStatesIsTheEnginesOutcome) {
    tvtest::X86Differential diff(kFullCheckEvery);
    ASSERT_EQ(diff.error(), "");
    Prng r(0x5EED0F386ull);
    Tally tally(diff);
    for (const Form& form : Forms()) {
        std::vector<X86Case> cases(form.states);
        for (int i = 0; i < form.states; ++i) {
            X86Case& c = cases[i];
            c.state = RandomState(r, i % 2 == 1);
            // A count near zero, which 16-bit addressing takes from CX alone.
            if (Prefixed(form.lead, kRep) || Prefixed(form.lead, kRepne)) {
                const uint32_t upper = Prefixed(form.lead, kAddressSize) ? 0 : c.state.gpr[kEcx] & 0xFFFF0000u;
                c.state.gpr[kEcx] = upper | r.below(kLongestRepeat + 1);
            }
            for (const auto& [reg, value] : form.fixed) c.state.gpr[reg] = value;
            if (form.page_segments)
                for (int seg = 0; seg < 6; ++seg)
                    if (seg != kCs) c.state.sreg[seg] &= kPageSegmentMask;
            if (form.stack_over_code) {
                c.state.sreg[kSs] = c.state.sreg[kCs];
                c.state.gpr[kEsp] = c.state.eip + 2 + static_cast<uint32_t>(i);
            }
            c.code = form.lead;
            const std::vector<uint8_t> filler = Filler(r);
            c.code.insert(c.code.end(), filler.begin(), filler.end());
            c.code.resize(sim::kMaxInstructionBytes);
        }
        tally.form(Hex(form.lead), cases);
    }
    EXPECT_EQ(tally.report(), 0u) << "forms whose outcome differs from the engine's";
}

std::vector<uint8_t> FileBytes(const char* path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Each instruction of TVPLAY.COM and DOSTEST.COM, as a sweep from their
// first byte finds them, from states of both kinds.
TEST(X86InterpreterDiff, EveryInstructionOfTheDosProgramsIsTheEnginesOutcome) {
    SKIP_WITHOUT_TVPLAY_COM();
    tvtest::X86Differential diff(kFullCheckEvery);
    ASSERT_EQ(diff.error(), "");
    Prng r(0xD05C0Dull);
    Tally tally(diff);
    for (const char* program : {TVPLAY_COM, DOSTEST_COM}) {
        const std::vector<uint8_t> image = FileBytes(program);
        ASSERT_FALSE(image.empty()) << program;
        for (size_t at = 0; at < image.size();) {
            const size_t left = std::min(image.size() - at, sim::kMaxInstructionBytes);
            const std::vector<uint8_t> code(image.begin() + static_cast<ptrdiff_t>(at),
                                            image.begin() + static_cast<ptrdiff_t>(at + left));
            const sim::X86Instruction insn = sim::DecodeX86(code.data(), code.size());
            std::vector<X86Case> cases;
            for (bool wide : {false, true}) cases.push_back({code, RandomState(r, wide)});
            tally.form(Hex({code.begin(), code.begin() + std::min<size_t>(insn.length, code.size())}), cases);
            at += std::max<size_t>(insn.length, 1);
        }
    }
    EXPECT_EQ(tally.report(), 0u) << "instructions whose outcome differs from the engine's";
}

}  // namespace
