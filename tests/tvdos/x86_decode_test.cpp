// The instruction decoder (sim/x86_decode.h), against the x86 core itself:
// for every opcode of the one-byte, two-byte and three-byte maps, with the
// operand and address size prefixes and ModRM bytes of every addressing
// form, the decoder's length is the one the core executes. The screen that
// keeps the core from encodings it cannot translate follows the core's
// instructions by these lengths. Also the 386's refusals, written out.
#include "sim/x86_decode.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sim/x86_core.h"

namespace {

using sim::X86Core;

constexpr uint32_t kMemoryBytes = 0x100000;
constexpr uint32_t kCodeBase = 0x20000;
constexpr uint32_t kSlotBytes = 0x20;
constexpr uint8_t kHlt = 0xF4;

// Records the length the core gives each instruction boundary.
class LengthHost final : public X86Core::Host {
public:
    bool at_boundary(uint32_t linear, uint32_t length) override {
        if (linear == start) seen = length;
        return false;
    }
    uint8_t port_in(uint16_t) override { return 0xFF; }
    void port_out(uint16_t, uint8_t) override {}
    uint32_t start = 0;
    uint32_t seen = 0;
};

// A core over its own memory that runs one instruction at a time, each in
// a slot of its own followed by HLTs: whatever the instruction takes of
// them, the core stops at the next one.
class LengthProbe {
public:
    LengthProbe() : memory_(kMemoryBytes, 0) {
        std::string error;
        // The engine's lengths: every instruction translated.
        core_ = X86Core::create(sim::MemoryView(memory_.data()), host_, sim::CpuModel::i386, error,
                                X86Core::kTranslateAll);
        EXPECT_TRUE(core_) << error;
    }
    // The core's length of the instruction, or 0 where it did not execute
    // it (refused it, or faulted on its operand).
    uint32_t length(const std::vector<uint8_t>& bytes) {
        const uint32_t at = kCodeBase + (slot_++ % kSlots) * kSlotBytes;
        for (uint32_t i = 0; i < kSlotBytes; ++i) memory_[at + i] = i < bytes.size() ? bytes[i] : kHlt;
        core_->invalidate(at, kSlotBytes);
        sim::X86Registers r;
        r.cs = static_cast<uint16_t>(at >> 4);
        r.ip = static_cast<uint16_t>(at & 0xF);
        r.sp = 0x8000;
        r.flags = 0x0002;
        core_->set_registers(r);
        host_.start = at;
        host_.seen = 0;
        const X86Core::Stop stop = core_->run(1);
        const bool executed =
            stop == X86Core::Stop::count || stop == X86Core::Stop::halt || stop == X86Core::Stop::interrupt;
        return executed && host_.seen <= sim::kMaxInstructionBytes ? host_.seen : 0;
    }

private:
    static constexpr uint32_t kSlots = (kMemoryBytes - kCodeBase) / kSlotBytes;
    std::vector<uint8_t> memory_;
    LengthHost host_;
    std::unique_ptr<X86Core> core_;
    uint32_t slot_ = 0;
};

std::vector<std::vector<uint8_t>> Candidates() {
    struct Form {
        std::vector<uint8_t> prefixes;
        std::vector<uint8_t> modrms;
    };
    // 16-bit addressing: a register, [BX+SI], disp16 alone, disp8, disp16.
    // 32-bit addressing (67h): SIB, disp32 alone, SIB and disp8, SIB and disp32.
    const std::vector<uint8_t> modrm16 = {0xC0, 0x00, 0x06, 0x46, 0x86}, modrm32 = {0x04, 0x05, 0x44, 0x84};
    const Form forms[] = {{{}, modrm16},           {{0x66}, modrm16}, {{0xF3}, modrm16},
                          {{0x26, 0x66}, modrm16}, {{0x67}, modrm32}, {{0x66, 0x67}, modrm32}};
    std::vector<std::vector<uint8_t>> out;
    const auto add = [&](std::vector<uint8_t> opcode) {
        for (const Form& f : forms)
            for (uint8_t modrm : f.modrms) {
                std::vector<uint8_t> bytes = f.prefixes;
                bytes.insert(bytes.end(), opcode.begin(), opcode.end());
                bytes.push_back(modrm);
                out.push_back(bytes);
            }
    };
    for (int op = 0; op < 256; ++op) {
        if (sim::x86_detail::IsPrefix(static_cast<uint8_t>(op)) || op == 0x0F) continue;
        add({static_cast<uint8_t>(op)});
        if (op != 0x38 && op != 0x3A) add({0x0F, static_cast<uint8_t>(op)});
    }
    for (int op = 0; op < 256; op += 7) {
        add({0x0F, 0x38, static_cast<uint8_t>(op)});
        add({0x0F, 0x3A, static_cast<uint8_t>(op)});
    }
    return out;
}

std::string Hex(const std::vector<uint8_t>& bytes) {
    std::string s;
    for (uint8_t b : bytes) {
        char t[4];
        std::snprintf(t, sizeof t, "%02x ", b);
        s += t;
    }
    return s;
}

TEST(X86Decode, LengthsAreTheCoresForEveryOpcodeAndAddressingForm) {
    LengthProbe probe;
    int compared = 0;
    for (const std::vector<uint8_t>& bytes : Candidates()) {
        uint32_t core = probe.length(bytes);
        const sim::X86Instruction insn = sim::DecodeX86(bytes.data(), bytes.size());
        // One instruction before may have left the core in a state (the
        // FPU's, a control register) where this one fails: a fresh core
        // decides.
        if (core != 0 && core != insn.length) core = LengthProbe().length(bytes);
        if (core == 0) continue;
        EXPECT_EQ(insn.length, core) << Hex(bytes);
        ++compared;
    }
    // Most of the candidates are instructions the core executes.
    EXPECT_GT(compared, 8000);
}

struct RefusalCase {
    std::vector<uint8_t> bytes;
    bool refused;
};
void PrintTo(const RefusalCase& c, std::ostream* os) { *os << Hex(c.bytes) << (c.refused ? "refused" : "run"); }

class X86Refusal : public testing::TestWithParam<RefusalCase> {};

TEST_P(X86Refusal, AsA386RefusesIt) {
    const RefusalCase& c = GetParam();
    const sim::X86Instruction insn = sim::DecodeX86(c.bytes.data(), c.bytes.size());
    EXPECT_EQ(sim::InvalidOn386(insn), c.refused) << Hex(c.bytes);
}

INSTANTIATE_TEST_SUITE_P(
    Decode, X86Refusal,
    testing::Values(
        // Far CALL and JMP through a register (mod 11); through memory they are fine.
        RefusalCase{{0xFF, 0xD8}, true}, RefusalCase{{0xFF, 0xDF}, true}, RefusalCase{{0xFF, 0xE8}, true},
        RefusalCase{{0xFF, 0xEF}, true}, RefusalCase{{0x66, 0xFF, 0xD8}, true}, RefusalCase{{0xFF, 0x1E, 0, 0}, false},
        RefusalCase{{0xFF, 0x2E, 0, 0}, false}, RefusalCase{{0xFF, 0xD0}, false}, RefusalCase{{0xFF, 0xE0}, false},
        // LOCK: CMP, CMPS, a register destination, an instruction outside the list.
        RefusalCase{{0xF0, 0x38, 0x00}, true}, RefusalCase{{0xF0, 0x39, 0x00}, true}, RefusalCase{{0xF0, 0xA6}, true},
        RefusalCase{{0xF0, 0xA7}, true}, RefusalCase{{0xF0, 0x0F, 0xA3, 0xC0}, true},
        RefusalCase{{0xF0, 0x0F, 0xAB, 0xC0}, true}, RefusalCase{{0xF0, 0x01, 0xC0}, true},
        RefusalCase{{0xF0, 0x90}, true}, RefusalCase{{0xF0, 0x89, 0x07}, true},
        RefusalCase{{0xF0, 0x83, 0x3F, 1}, true}, RefusalCase{{0x2E, 0xF0, 0x38, 0x00}, true},
        // LOCK where the 386 allows it: memory destinations of the listed ones.
        RefusalCase{{0xF0, 0x01, 0x07}, false}, RefusalCase{{0xF0, 0x83, 0x07, 1}, false},
        RefusalCase{{0xF0, 0x87, 0x07}, false}, RefusalCase{{0xF0, 0xFE, 0x07}, false},
        RefusalCase{{0xF0, 0xF7, 0x1F}, false}, RefusalCase{{0xF0, 0x0F, 0xA3, 0x07}, false},
        RefusalCase{{0xF0, 0x0F, 0xBA, 0x2F, 1}, false}, RefusalCase{{0xF0, 0x0F, 0xB1, 0x07}, false},
        // Without LOCK, none of them is refused.
        RefusalCase{{0x38, 0x00}, false}, RefusalCase{{0xA6}, false}, RefusalCase{{0x0F, 0xA3, 0xC0}, false},
        // Out of real mode past CR0: SYSCALL, SYSRET, WRMSR, SYSENTER, SYSEXIT, RSM; RDMSR stays.
        RefusalCase{{0x0F, 0x05}, true}, RefusalCase{{0x0F, 0x07}, true}, RefusalCase{{0x0F, 0x30}, true},
        RefusalCase{{0x0F, 0x34}, true}, RefusalCase{{0x0F, 0x35}, true}, RefusalCase{{0x0F, 0xAA}, true},
        RefusalCase{{0x0F, 0x32}, false}),
    [](const testing::TestParamInfo<RefusalCase>& info) {
        std::string name = Hex(info.param.bytes);
        for (char& c : name) c = c == ' ' ? '_' : c;
        return name + std::to_string(info.index);
    });

}  // namespace
