#include "sim/cpu_model.h"

namespace sim {

namespace {

constexpr uint8_t kPushf = 0x9C;
constexpr uint8_t kTwoByte = 0x0F;
constexpr uint16_t kFlagsUpperNibble = 0xF000;

// ES, CS, SS, DS, LOCK, REPNE, REP: the prefixes the 8086 already had.
bool Is8086Prefix(uint8_t b) {
    return b == 0x26 || b == 0x2E || b == 0x36 || b == 0x3E || b == 0xF0 || b == 0xF2 || b == 0xF3;
}

// The opcode after the prefixes an 8086 knows, or nullptr when the bytes end first.
const uint8_t* Opcode(const uint8_t* code, size_t length) {
    size_t i = 0;
    while (i < length && Is8086Prefix(code[i])) ++i;
    return i < length ? code + i : nullptr;
}

// PUSHA to IMUL, INS and OUTS, the shifts by an immediate, ENTER and LEAVE.
bool From186On(uint8_t op) {
    return (op >= 0x60 && op <= 0x6F) || op == 0xC0 || op == 0xC1 || op == 0xC8 || op == 0xC9;
}

// FS, GS, the operand and address size prefixes.
bool From386On(uint8_t op) { return op >= 0x64 && op <= 0x67; }

// The 286's two-byte opcodes: the descriptor-table group, LAR, LSL, LOADALL, CLTS.
bool TwoByteOf286(uint8_t second) { return second <= 0x06 && second != 0x04; }

}  // namespace

bool RunsOn(CpuModel model, const uint8_t* code, size_t length) {
    if (model == CpuModel::i386) return true;
    const uint8_t* op = Opcode(code, length);
    if (!op) return false;
    if (model == CpuModel::i8086) return *op != kTwoByte && !From186On(*op);
    if (From386On(*op)) return false;
    if (*op != kTwoByte) return true;
    return op + 1 < code + length && TwoByteOf286(op[1]);
}

bool IsPushf(const uint8_t* code, size_t length) {
    const uint8_t* op = Opcode(code, length);
    return op && *op == kPushf;
}

uint16_t PushedFlags(CpuModel model, uint16_t flags) {
    switch (model) {
        case CpuModel::i8086: return static_cast<uint16_t>(flags | kFlagsUpperNibble);
        case CpuModel::i286: return static_cast<uint16_t>(flags & ~kFlagsUpperNibble);
        case CpuModel::i386: break;
    }
    return flags;
}

}  // namespace sim
