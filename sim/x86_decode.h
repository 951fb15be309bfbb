// The shape of one x86 instruction in real mode, as the processor and the
// x86 core need it: its prefixes, its opcode and ModRM byte, and its length.
// Lengths follow the opcode maps of the 386 and of what the core executes
// beyond it (the two-byte map, the 0F 38 and 0F 3A maps), with the operand
// and address sizes that 66h and 67h select; operands are not decoded.
#pragma once

#include <cstddef>
#include <cstdint>

namespace sim {

// A 386 takes at most 15 bytes for one instruction, prefixes included;
// beyond that it raises a general protection fault.
constexpr size_t kMaxInstructionBytes = 15;

struct X86Instruction {
    enum class Map : uint8_t { one_byte, two_byte, map_0f38, map_0f3a };

    uint8_t length = 0;    // prefixes, opcode, ModRM, SIB, displacement, immediate
    uint8_t prefixes = 0;  // how many of the bytes are prefixes
    bool lock = false;
    bool operand32 = false;  // 66h
    bool address32 = false;  // 67h
    bool too_long = false;   // more than kMaxInstructionBytes: length is that many
    Map map = Map::one_byte;
    uint8_t opcode = 0;  // within its map
    bool has_modrm = false;
    uint8_t modrm = 0;

    int mod() const { return modrm >> 6; }
    int reg() const { return (modrm >> 3) & 7; }
    bool memory_operand() const { return has_modrm && mod() != 3; }
};

// Decodes the instruction whose first byte is at(0); at(i) gives the byte
// i places on, so that the caller decides how addresses wrap.
template <typename ByteAt>
X86Instruction DecodeX86(ByteAt&& at);

// The instruction from bytes laid out in a row, with `available` of them
// readable; bytes past those read as zero.
X86Instruction DecodeX86(const uint8_t* bytes, size_t available);

// An encoding that a 386 refuses with an invalid-opcode exception although
// its bytes decode: LOCK before an instruction outside the 386's list of
// lockable ones (ADD, ADC, AND, OR, SBB, SUB, XOR, NOT, NEG, INC, DEC, XCHG,
// BT, BTS, BTR, BTC; and the 486's XADD, CMPXCHG, CMPXCHG8B, which the core
// provides) or before one whose destination is a register; a far CALL or
// JMP through a register (FF /3, FF /5 with mod 11); and the later
// processors' ways out of real mode that CR0 does not show (SYSCALL,
// SYSRET, SYSENTER, SYSEXIT, RSM) or that prepare them (WRMSR).
bool InvalidOn386(const X86Instruction& insn);

// ---- the decoder, for any way of reading bytes --------------------------------

namespace x86_detail {

enum : uint8_t {
    kNone = 0,
    kModrm = 1 << 0,
    kImm8 = 1 << 1,
    kImm16 = 1 << 2,
    kImmV = 1 << 3,            // 16 or 32 bits, by the operand size
    kFarPointer = 1 << 4,      // offset (16 or 32 bits) and segment
    kMemoryOffset = 1 << 5,    // 16 or 32 bits, by the address size
    kGroup3 = 1 << 6,          // F6/F7: an immediate only for /0 and /1
    kNoDisplacement = 1 << 7,  // MOV CR, DR, TR: mod is ignored
};

constexpr bool IsPrefix(uint8_t b) {
    switch (b) {
        case 0x26:
        case 0x2E:
        case 0x36:
        case 0x3E:
        case 0x64:
        case 0x65:
        case 0x66:
        case 0x67:
        case 0xF0:
        case 0xF2:
        case 0xF3: return true;
        default: return false;
    }
}
uint8_t OneByteForm(uint8_t opcode);
uint8_t TwoByteForm(uint8_t opcode);
size_t ModrmExtra(uint8_t modrm, uint8_t sib, bool address32);

}  // namespace x86_detail

template <typename ByteAt>
X86Instruction DecodeX86(ByteAt&& at) {
    using namespace x86_detail;
    X86Instruction insn;
    size_t n = 0;
    uint8_t b = at(0);
    while (IsPrefix(b) && n < kMaxInstructionBytes) {
        if (b == 0xF0) insn.lock = true;
        else if (b == 0x66) insn.operand32 = true;
        else if (b == 0x67) insn.address32 = true;
        b = at(++n);
    }
    insn.prefixes = static_cast<uint8_t>(n);
    uint8_t form = 0;
    if (b != 0x0F) {
        insn.opcode = b;
        form = OneByteForm(b);
        ++n;
    } else {
        const uint8_t second = at(n + 1);
        n += 2;
        if (second == 0x38 || second == 0x3A) {
            insn.map = second == 0x38 ? X86Instruction::Map::map_0f38 : X86Instruction::Map::map_0f3a;
            insn.opcode = at(n++);
            form = second == 0x38 ? kModrm : kModrm | kImm8;
        } else {
            insn.map = X86Instruction::Map::two_byte;
            insn.opcode = second;
            form = TwoByteForm(second);
        }
    }
    if (form & kModrm) {
        insn.has_modrm = true;
        insn.modrm = at(n++);
        if (!(form & kNoDisplacement)) n += ModrmExtra(insn.modrm, at(n), insn.address32);
    }
    const size_t v = insn.operand32 ? 4 : 2;
    if (form & kImm8) n += 1;
    if (form & kImm16) n += 2;
    if (form & kImmV) n += v;
    if (form & kFarPointer) n += v + 2;
    if (form & kMemoryOffset) n += insn.address32 ? 4 : 2;
    if ((form & kGroup3) && insn.reg() < 2) n += insn.opcode == 0xF6 ? 1 : v;
    insn.too_long = n > kMaxInstructionBytes;
    insn.length = static_cast<uint8_t>(insn.too_long ? kMaxInstructionBytes : n);
    return insn;
}

}  // namespace sim
