#include "sim/x86_decode.h"

#include <array>

namespace sim {

namespace x86_detail {

namespace {

using Forms = std::array<uint8_t, 256>;

// The one-byte map: which instructions take a ModRM byte and which
// immediate follows.
constexpr Forms MakeOneByteForms() {
    Forms f{};
    // The eight ALU rows 00-3F: Eb,Gb  Ev,Gv  Gb,Eb  Gv,Ev  AL,Ib  eAX,Iv.
    for (int row = 0; row < 0x40; row += 8) {
        for (int i = 0; i < 4; ++i) f[row + i] = kModrm;
        f[row + 4] = kImm8;
        f[row + 5] = kImmV;
    }
    f[0x62] = f[0x63] = kModrm;  // BOUND, ARPL
    f[0x68] = kImmV;
    f[0x69] = kModrm | kImmV;
    f[0x6A] = kImm8;
    f[0x6B] = kModrm | kImm8;
    for (int i = 0x70; i <= 0x7F; ++i) f[i] = kImm8;  // Jcc rel8
    f[0x80] = f[0x82] = f[0x83] = kModrm | kImm8;
    f[0x81] = kModrm | kImmV;
    for (int i = 0x84; i <= 0x8F; ++i) f[i] = kModrm;
    f[0x9A] = kFarPointer;
    for (int i = 0xA0; i <= 0xA3; ++i) f[i] = kMemoryOffset;
    f[0xA8] = kImm8;
    f[0xA9] = kImmV;
    for (int i = 0xB0; i <= 0xB7; ++i) f[i] = kImm8;
    for (int i = 0xB8; i <= 0xBF; ++i) f[i] = kImmV;
    f[0xC0] = f[0xC1] = kModrm | kImm8;
    f[0xC2] = f[0xCA] = kImm16;
    f[0xC4] = f[0xC5] = kModrm;  // LES, LDS: no VEX in real mode
    f[0xC6] = kModrm | kImm8;
    f[0xC7] = kModrm | kImmV;
    f[0xC8] = kImm16 | kImm8;  // ENTER
    f[0xCD] = kImm8;
    for (int i = 0xD0; i <= 0xD3; ++i) f[i] = kModrm;
    f[0xD4] = f[0xD5] = kImm8;
    for (int i = 0xD8; i <= 0xDF; ++i) f[i] = kModrm;  // the FPU's escapes
    for (int i = 0xE0; i <= 0xE7; ++i) f[i] = kImm8;   // LOOP, JCXZ, IN, OUT
    f[0xE8] = f[0xE9] = kImmV;                         // rel16 or rel32
    f[0xEA] = kFarPointer;
    f[0xEB] = kImm8;
    f[0xF6] = f[0xF7] = kModrm | kGroup3;
    f[0xFE] = f[0xFF] = kModrm;
    return f;
}

// The two-byte map, 0F xx.
constexpr Forms MakeTwoByteForms() {
    Forms f{};
    for (int i = 0; i < 256; ++i) f[i] = kModrm;
    // Without operands: CLTS, SYSCALL, SYSRET, INVD, WBINVD, UD2, FEMMS and
    // the undefined 04, 0A, 0C, which the core refuses by their first bytes.
    for (int i : {0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0A, 0x0B, 0x0C, 0x0E}) f[i] = kNone;
    f[0x0F] = kModrm | kImm8;  // 3DNow!
    for (int i = 0x20; i <= 0x27; ++i) f[i] = kModrm | kNoDisplacement;
    for (int i = 0x30; i <= 0x3F; ++i) f[i] = kNone;  // WRMSR ... GETSEC, and the maps' escapes
    for (int i = 0x70; i <= 0x73; ++i) f[i] = kModrm | kImm8;
    f[0x77] = kNone;                                                  // EMMS
    for (int i = 0x80; i <= 0x8F; ++i) f[i] = kImmV;                  // Jcc rel16 or rel32
    for (int i : {0xA0, 0xA1, 0xA2, 0xA8, 0xA9, 0xAA}) f[i] = kNone;  // PUSH/POP FS, GS, CPUID, RSM
    f[0xA4] = f[0xAC] = f[0xBA] = kModrm | kImm8;
    f[0xC2] = f[0xC4] = f[0xC5] = f[0xC6] = kModrm | kImm8;
    for (int i = 0xC8; i <= 0xCF; ++i) f[i] = kNone;  // BSWAP
    return f;
}

constexpr Forms kOneByte = MakeOneByteForms();
constexpr Forms kTwoByte = MakeTwoByteForms();

}  // namespace

uint8_t OneByteForm(uint8_t opcode) { return kOneByte[opcode]; }
uint8_t TwoByteForm(uint8_t opcode) { return kTwoByte[opcode]; }

// The bytes after the ModRM byte that address its memory operand.
size_t ModrmExtra(uint8_t modrm, uint8_t sib, bool address32) {
    const int mod = modrm >> 6, rm = modrm & 7;
    if (mod == 3) return 0;
    if (!address32) {
        if (mod == 0) return rm == 6 ? 2 : 0;
        return mod == 1 ? 1 : 2;
    }
    const size_t has_sib = rm == 4 ? 1 : 0;
    if (mod == 1) return has_sib + 1;
    if (mod == 2) return has_sib + 4;
    // mod 0: disp32 alone (rm 5), or after a SIB whose base is 5.
    if (rm == 5 || (has_sib && (sib & 7) == 5)) return has_sib + 4;
    return has_sib;
}

}  // namespace x86_detail

X86Instruction DecodeX86(const uint8_t* bytes, size_t available) {
    return DecodeX86([&](size_t i) -> uint8_t { return i < available ? bytes[i] : 0; });
}

namespace {

// What the 386 lets LOCK come before, given a memory destination.
bool Lockable(const X86Instruction& insn) {
    const uint8_t op = insn.opcode;
    if (insn.map == X86Instruction::Map::one_byte) {
        if (op < 0x40) return (op & 7) <= 1 && op != 0x38 && op != 0x39;  // ALU Eb,Gb and Ev,Gv; not CMP
        switch (op) {
            case 0x80:
            case 0x81:
            case 0x82:
            case 0x83: return insn.reg() != 7;  // not CMP
            case 0x86:
            case 0x87: return true;  // XCHG
            case 0xF6:
            case 0xF7: return insn.reg() == 2 || insn.reg() == 3;  // NOT, NEG
            case 0xFE:
            case 0xFF: return insn.reg() <= 1;  // INC, DEC
            default: return false;
        }
    }
    if (insn.map != X86Instruction::Map::two_byte) return false;
    switch (op) {
        case 0xA3:
        case 0xAB:
        case 0xB3:
        case 0xBB: return true;  // BT, BTS, BTR, BTC
        case 0xBA: return insn.reg() >= 4;
        case 0xB0:
        case 0xB1:
        case 0xC0:
        case 0xC1: return true;             // CMPXCHG, XADD
        case 0xC7: return insn.reg() == 1;  // CMPXCHG8B
        default: return false;
    }
}

}  // namespace

bool InvalidOn386(const X86Instruction& insn) {
    if (insn.lock && !(insn.memory_operand() && Lockable(insn))) return true;
    if (insn.map == X86Instruction::Map::one_byte)
        return insn.opcode == 0xFF && insn.mod() == 3 && (insn.reg() == 3 || insn.reg() == 5);
    if (insn.map != X86Instruction::Map::two_byte) return false;
    switch (insn.opcode) {
        case 0x05:
        case 0x07:
        case 0x30:
        case 0x34:
        case 0x35:
        case 0xAA: return true;
        default: return false;
    }
}

}  // namespace sim
