#include "sim/x86_interpreter.h"

#include <array>
#include <cstring>
#include <utility>

namespace sim {

namespace {

using Result = X86Interpreter::Result;

constexpr uint32_t CF = 0x0001, PF = 0x0004, AF = 0x0010, ZF = 0x0040, SF = 0x0080, TF = 0x0100, IF = 0x0200,
                   DF = 0x0400, OF = 0x0800;
constexpr uint32_t kArithmetic = CF | PF | AF | ZF | SF | OF;
constexpr uint32_t kSegmentEnd = 0xFFFF;
constexpr uint32_t kLinearEnd = X86Interpreter::kPages * X86Interpreter::kPageBytes;
constexpr int ES = 0, CS = 1, SS = 2, DS = 3, FS = 4, GS = 5, kNoSegment = -1;
constexpr int AX = 0, CX = 1, DX = 2, BX = 3, SP = 4, BP = 5, SI = 6, DI = 7;

// Thrown nowhere: an instruction's execution ends early with one of these.
enum class Outcome : uint8_t { ok, unsupported, fault, stopped };

constexpr uint32_t Mask(int width) { return width == 4 ? 0xFFFFFFFFu : (1u << (8 * width)) - 1; }
constexpr uint32_t Sign(int width) { return 1u << (8 * width - 1); }

inline uint32_t SignExtend(uint32_t v, int width) {
    if (width == 1) return static_cast<uint32_t>(static_cast<int32_t>(static_cast<int8_t>(v)));
    if (width == 2) return static_cast<uint32_t>(static_cast<int32_t>(static_cast<int16_t>(v)));
    return v;
}

// SF, ZF and PF of a result.
inline uint32_t ResultFlags(uint32_t r, int width) {
    r &= Mask(width);
    uint32_t f = 0;
    if (r == 0) f |= ZF;
    if (r & Sign(width)) f |= SF;
    if (!__builtin_parity(r & 0xFF)) f |= PF;
    return f;
}

// ADD OR ADC SBB AND SUB XOR CMP by their /digit on eflags; the width a
// template argument, so that its masks are constants.
template <int Op, int Width>
[[gnu::always_inline]] inline uint32_t Arith(uint32_t& eflags, uint32_t a, uint32_t b) {
    constexpr int width = Width;
    constexpr uint32_t m = Mask(width), sign = Sign(width);
    a &= m;
    b &= m;
    uint32_t r = 0, f = 0;
    if constexpr (Op == 0 || Op == 2) {
        const uint32_t c = Op == 2 ? eflags & CF : 0;
        const uint64_t full = uint64_t{a} + b + c;
        r = static_cast<uint32_t>(full) & m;
        f = (full > m ? CF : 0) | ((a ^ r) & (b ^ r) & sign ? OF : 0) | ((a ^ b ^ r) & AF);
    } else if constexpr (Op == 3 || Op == 5 || Op == 7) {
        const uint32_t c = Op == 3 ? eflags & CF : 0;
        r = (a - b - c) & m;
        f = (uint64_t{a} < uint64_t{b} + c ? CF : 0) | ((a ^ b) & (a ^ r) & sign ? OF : 0) | ((a ^ b ^ r) & AF);
    } else if constexpr (Op == 1) {
        r = a | b;
    } else if constexpr (Op == 4) {
        r = a & b;
    } else {
        r = a ^ b;
    }
    eflags = (eflags & ~kArithmetic) | f | ResultFlags(r, width);
    return r;
}

// Whether condition cc (a Jcc's low nibble) holds for these flags.
inline bool Condition(uint32_t eflags, int cc) {
    const auto flag = [eflags](uint32_t f) { return (eflags & f) != 0; };
    bool r = false;
    switch (cc >> 1) {
        case 0: r = flag(OF); break;
        case 1: r = flag(CF); break;
        case 2: r = flag(ZF); break;
        case 3: r = flag(CF) || flag(ZF); break;
        case 4: r = flag(SF); break;
        case 5: r = flag(PF); break;
        case 6: r = flag(SF) != flag(OF); break;
        default: r = flag(ZF) || flag(SF) != flag(OF); break;
    }
    return (cc & 1) ? !r : r;
}

// Where an operand lies: a register by its encoding or memory.
struct Operand {
    bool memory = false;
    int reg = 0;
    int segment = DS;
    uint32_t offset = 0;
};

class Execution {
public:
    // It works on a copy of the caller's state, which the bus may read at
    // the boundary as it was before the instruction.
    Execution(const X86Interpreter::Memory& memory, X86Interpreter::Bus& bus, const X86State& state,
              const X86Instruction& insn, bool shadowed)
        : memory_(memory), bus_(bus), s_(state), insn_(insn), shadowed_(shadowed) {}

    Result run(X86State& state, uint8_t& vector);
    // It was STI, MOV SS or POP SS, after which the engine holds interrupts
    // off for one instruction.
    bool shadows() const { return shadows_; }

private:
    // ---- registers ----
    uint32_t reg(int r, int width) const {
        if (width == 1) return r < 4 ? s_.gpr[r] & 0xFF : (s_.gpr[r - 4] >> 8) & 0xFF;
        return s_.gpr[r] & Mask(width);
    }
    void set_reg(int r, int width, uint32_t v) {
        if (width == 4) s_.gpr[r] = v;
        else if (width == 2) s_.gpr[r] = (s_.gpr[r] & 0xFFFF0000u) | (v & 0xFFFF);
        else if (r < 4) s_.gpr[r] = (s_.gpr[r] & 0xFFFFFF00u) | (v & 0xFF);
        else s_.gpr[r - 4] = (s_.gpr[r - 4] & 0xFFFF00FFu) | ((v & 0xFF) << 8);
    }
    void set_flags(uint32_t which, uint32_t value) { s_.eflags = (s_.eflags & ~which) | (value & which); }
    bool flag(uint32_t f) const { return (s_.eflags & f) != 0; }

    // ---- the instruction's bytes ----
    uint8_t byte(int i) const { return code_[i]; }
    uint32_t imm(int at, int width) const {
        uint32_t v = 0;
        std::memcpy(&v, code_ + at, sizeof v);
        return width == 4 ? v : v & Mask(width);
    }
    bool fetch();
    void decode_prefixes();
    void decode_modrm();

    // ---- memory ----
    uint32_t linear(int segment, uint32_t offset) const { return (uint32_t{s_.sreg[segment]} << 4) + offset; }
    // With 32-bit addresses the engine takes any offset, bytes in a row
    // from the segment's base; with 16-bit ones, one that crosses the
    // segment's end is left to it.
    bool in_segment(uint32_t offset, int width, bool flat = false) {
        if (!flat && offset > kSegmentEnd - (width - 1)) return fail(Outcome::unsupported);
        return true;
    }
    uint8_t* host(uint32_t at) const {
        if (at >= kLinearEnd) return nullptr;
        uint8_t* page = memory_.page[at / X86Interpreter::kPageBytes];
        return page ? page + at % X86Interpreter::kPageBytes : nullptr;
    }
    bool read_linear(uint32_t at, int width, uint32_t& v);
    bool read(int segment, uint32_t offset, int width, uint32_t& v, bool flat = false) {
        return in_segment(offset, width, flat) && read_linear(linear(segment, offset), width, v);
    }
    bool write(int segment, uint32_t offset, int width, uint32_t v, bool flat = false);
    bool read_operand(const Operand& o, int width, uint32_t& v) {
        if (!o.memory) {
            v = reg(o.reg, width);
            return true;
        }
        return read(o.segment, o.offset, width, v, insn_.address32);
    }
    bool write_operand(const Operand& o, int width, uint32_t v) {
        if (!o.memory) {
            set_reg(o.reg, width, v);
            return true;
        }
        return write(o.segment, o.offset, width, v, insn_.address32);
    }
    bool push(int width, uint32_t v);
    bool pop(int width, uint32_t& v);
    bool fail(Outcome why) {
        outcome_ = why;
        return false;
    }
    bool unsupported() { return fail(Outcome::unsupported); }
    bool boundary();
    void store(uint32_t at, int width, uint32_t v);
    // The stack takes n pushes of width bytes without a fault or wrap.
    bool room(int n, int width);

    // ---- the instructions ----
    [[gnu::always_inline]] inline bool execute();
    [[gnu::always_inline]] inline bool one_byte();
    bool two_byte();
    bool alu(int op, const Operand& dst, uint32_t b, int width);
    template <int Width>
    bool alu_of(int op, const Operand& dst, uint32_t b);
    template <int Op>
    uint32_t arith_as(uint32_t a, uint32_t b, int width);
    template <int Op, int Width>
    uint32_t arith_of(uint32_t a, uint32_t b);
    bool group2(const Operand& o, int width, uint32_t count);
    bool group3(int width);
    bool group5();
    bool inc_dec(const Operand& o, int width, bool dec);
    bool jump_to(uint32_t target);
    bool relative_jump(uint32_t displacement);
    bool condition(int cc) const;
    bool far_return(uint32_t release, bool iret);
    bool load_far_pointer(int segment);
    bool load_segment(int segment, uint16_t selector);
    bool pop_flags(int width, bool iret = false);
    bool string_op();
    bool port_in(uint16_t port, int width, uint32_t& v);
    bool port_out(uint16_t port, int width, uint32_t v);
    bool multiply(int width, uint32_t b, bool is_signed);
    bool divide(int width, uint32_t b, bool is_signed);
    bool imul(int dst, uint32_t a, uint32_t b, int width);
    bool bit_test(const Operand& o, int width, uint32_t bit, int op, bool register_offset);
    bool double_shift(bool left, uint32_t count);
    void decimal_adjust(bool subtract);
    void ascii_adjust(bool subtract);
    bool bit_scan(bool reverse);
    bool divide_error() {
        divide_error_ = true;
        return interrupt(0);
    }
    bool interrupt(uint8_t n) {
        vector_ = n;
        result_ = Result::interrupt;
        return true;
    }

    int width_v() const { return insn_.operand32 ? 4 : 2; }

    const X86Interpreter::Memory& memory_;
    X86Interpreter::Bus& bus_;
    X86State s_;
    const X86Instruction& insn_;
    // The instruction's bytes where they lie in one page, or a copy.
    // Set by fetch(), which comes first.
    const uint8_t* code_;
    uint32_t start_;  // the linear address of the instruction
    uint32_t next_;   // EIP after it
    int at_;          // the byte after the opcode
    int imm_at_;      // the immediate's first byte
    Operand rm_;
    int segment_ = kNoSegment;
    // The byte-wide ones side by side, set up together.
    uint8_t rep_ = 0;  // F2 or F3
    bool asked_ = false;
    bool divide_error_ = false;  // EIP stays at the instruction
    bool shadows_ = false;
    Outcome outcome_ = Outcome::ok;
    Result result_ = Result::done;
    uint8_t vector_ = 0;
    const bool shadowed_;  // the instruction before shadows this one
    uint8_t copy_[kMaxInstructionBytes + sizeof(uint32_t)];
};

bool Execution::fetch() {
    if (s_.eip + insn_.length > kSegmentEnd || insn_.too_long) return unsupported();
    start_ = linear(CS, s_.eip);
    next_ = s_.eip + insn_.length;
    at_ = insn_.prefixes + (insn_.map == X86Instruction::Map::one_byte ? 1 : 2);
    imm_at_ = at_;
    const uint8_t* first = host(start_);
    if (!first) return fail(Outcome::fault);
    // An immediate is read as a whole word, so a few bytes past the end too.
    constexpr uint32_t kSlack = sizeof(uint32_t);
    if (start_ % X86Interpreter::kPageBytes + insn_.length + kSlack <= X86Interpreter::kPageBytes) [[likely]] {
        code_ = first;
        return true;
    }
    for (int i = 0; i < insn_.length; ++i) {
        const uint8_t* b = host(start_ + i);
        if (!b) return fail(Outcome::fault);
        copy_[i] = *b;
    }
    code_ = copy_;
    return true;
}

void Execution::decode_prefixes() {
    for (int i = 0; i < insn_.prefixes; ++i) switch (code_[i]) {
            case 0x26: segment_ = ES; break;
            case 0x2E: segment_ = CS; break;
            case 0x36: segment_ = SS; break;
            case 0x3E: segment_ = DS; break;
            case 0x64: segment_ = FS; break;
            case 0x65: segment_ = GS; break;
            // With both, the engine repeats a comparison while it differs.
            case 0xF2: rep_ = 0xF2; break;
            case 0xF3:
                if (rep_ != 0xF2) rep_ = 0xF3;
                break;
            default: break;
        }
}

// The ModRM operand's register or offset, and where the immediate begins.
void Execution::decode_modrm() {
    int p = at_ + 1;
    const int mod = insn_.mod(), rm = insn_.modrm & 7;
    if (mod == 3) {
        rm_.memory = false;
        rm_.reg = rm;
        imm_at_ = p;
        return;
    }
    rm_.memory = true;
    int segment = DS;
    uint32_t ea = 0;
    if (!insn_.address32) {
        static constexpr int kBase[8] = {BX, BX, BP, BP, SI, DI, BP, BX};
        static constexpr int kIndex[8] = {SI, DI, SI, DI, -1, -1, -1, -1};
        if (mod == 0 && rm == 6) {
            ea = imm(p, 2);
            p += 2;
        } else {
            ea = s_.gpr[kBase[rm]];
            if (kIndex[rm] >= 0) ea += s_.gpr[kIndex[rm]];
            if (kBase[rm] == BP) segment = SS;
            if (mod == 1) ea += SignExtend(byte(p++), 1);
            else if (mod == 2) {
                ea += imm(p, 2);
                p += 2;
            }
        }
        ea &= 0xFFFF;
    } else {
        int base = rm;
        if (rm == 4) {
            const uint8_t sib = byte(p++);
            base = sib & 7;
            const int index = (sib >> 3) & 7;
            if (index != SP) ea = s_.gpr[index] << (sib >> 6);
        }
        if (base == BP && mod == 0) {
            ea += imm(p, 4);
            p += 4;
        } else {
            ea += s_.gpr[base];
            if (base == BP || base == SP) segment = SS;
        }
        if (mod == 1) ea += SignExtend(byte(p++), 1);
        else if (mod == 2) {
            ea += imm(p, 4);
            p += 4;
        }
    }
    rm_.segment = segment_ != kNoSegment ? segment_ : segment;
    rm_.offset = ea;
    imm_at_ = p;
}

bool Execution::read_linear(uint32_t at, int width, uint32_t& v) {
    const uint8_t* b = host(at);
    if (!b) return fail(Outcome::fault);
    if (at % X86Interpreter::kPageBytes + width <= X86Interpreter::kPageBytes) [[likely]] {
        if (width == 1) {
            v = *b;
        } else if (width == 2) {
            uint16_t h = 0;
            std::memcpy(&h, b, sizeof h);
            v = h;
        } else {
            std::memcpy(&v, b, sizeof v);
        }
        return true;
    }
    v = 0;
    for (int i = 0; i < width; ++i) {
        const uint8_t* c = host(at + i);
        if (!c) return fail(Outcome::fault);
        v |= uint32_t{*c} << (8 * i);
    }
    return true;
}

// Every check and read of the instruction comes before its first store,
// which lands at once; one with several stores checks them all first.
bool Execution::write(int segment, uint32_t offset, int width, uint32_t v, bool flat) {
    if (!in_segment(offset, width, flat)) return false;
    const uint32_t at = linear(segment, offset);
    uint8_t* b = host(at);
    if (!b) return fail(Outcome::fault);
    const bool one_page = at % X86Interpreter::kPageBytes + width <= X86Interpreter::kPageBytes;
    if (!one_page && !host(at + width - 1)) return fail(Outcome::fault);
    if (!boundary()) return false;
    if (!one_page) [[unlikely]] {
        store(at, width, v);
        return true;
    }
    if (width == 1) {
        *b = static_cast<uint8_t>(v);
    } else if (width == 2) {
        const auto h = static_cast<uint16_t>(v);
        std::memcpy(b, &h, sizeof h);
    } else {
        std::memcpy(b, &v, sizeof v);
    }
    if (memory_.noted[at / X86Interpreter::kPageBytes]) bus_.stored(at, width);
    return true;
}

void Execution::store(uint32_t at, int width, uint32_t v) {
    const uint32_t page = at / X86Interpreter::kPageBytes;
    const uint32_t last = (at + width - 1) / X86Interpreter::kPageBytes;
    uint8_t* b = host(at);
    if (page != last) {
        for (int i = 0; i < width; ++i) *host(at + i) = static_cast<uint8_t>(v >> (8 * i));
    } else if (width == 1) {
        *b = static_cast<uint8_t>(v);
    } else if (width == 2) {
        const auto h = static_cast<uint16_t>(v);
        std::memcpy(b, &h, sizeof h);
    } else {
        std::memcpy(b, &v, sizeof v);
    }
    if (memory_.noted[page] || memory_.noted[last]) bus_.stored(at, width);
}

bool Execution::room(int n, int width) {
    uint32_t sp = s_.gpr[SP];
    for (int i = 0; i < n; ++i) {
        sp = (sp - width) & 0xFFFF;
        if (!in_segment(sp, width)) return false;
        const uint32_t at = linear(SS, sp);
        if (!host(at) || !host(at + width - 1)) return fail(Outcome::fault);
    }
    return true;
}

bool Execution::push(int width, uint32_t v) {
    const uint32_t sp = (s_.gpr[SP] - width) & 0xFFFF;
    if (!write(SS, sp, width, v)) return false;
    s_.gpr[SP] = (s_.gpr[SP] & 0xFFFF0000u) | sp;
    return true;
}

bool Execution::pop(int width, uint32_t& v) {
    const uint32_t sp = s_.gpr[SP] & 0xFFFF;
    if (!read(SS, sp, width, v)) return false;
    s_.gpr[SP] = (s_.gpr[SP] & 0xFFFF0000u) | ((sp + width) & 0xFFFF);
    return true;
}

// Asked once, just before the instruction's first effect outside the
// processor: a port access, or its results landing.
bool Execution::boundary() {
    if (asked_) return true;
    asked_ = true;
    if (bus_.at_boundary(start_, insn_.length)) return fail(Outcome::stopped);
    return true;
}

Result Execution::run(X86State& state, uint8_t& vector) {
    // The engine faults on fetching an instruction before its boundary.
    if (!fetch()) return outcome_ == Outcome::fault ? Result::memory_fault : Result::unsupported;
    // 66h and 67h, the common prefixes, are in insn already.
    if (insn_.prefixes != int{insn_.operand32} + int{insn_.address32}) decode_prefixes();
    if (insn_.has_modrm) decode_modrm();
    // Bytes that changed since the caller decoded them may say otherwise.
    if (imm_at_ > insn_.length) return Result::unsupported;
    if (execute() && boundary()) {
        state = s_;
        if (result_ == Result::interrupt) vector = vector_;
        return result_;
    }
    switch (outcome_) {
        case Outcome::unsupported: return Result::unsupported;
        case Outcome::stopped: return Result::stopped;
        default: break;
    }
    // A fault: the boundary came first, and the processor is as it was.
    if (!asked_ && bus_.at_boundary(start_, insn_.length)) return Result::stopped;
    return Result::memory_fault;
}

inline bool Execution::execute() {
    // A single step traps after each instruction, which the engine delivers.
    if (insn_.lock || flag(TF)) [[unlikely]]
        return unsupported();
    bool ok = false;
    switch (insn_.map) {
        case X86Instruction::Map::one_byte: ok = one_byte(); break;
        case X86Instruction::Map::two_byte: ok = two_byte(); break;
        default: return unsupported();
    }
    if (!ok) return false;
    if (!divide_error_) s_.eip = next_;
    return true;
}

// ---- arithmetic ----

// ADD OR ADC SBB AND SUB XOR CMP by their /digit; flags set.
template <int Op, int Width>
[[gnu::always_inline]] inline uint32_t Execution::arith_of(uint32_t a, uint32_t b) {
    return Arith<Op, Width>(s_.eflags, a, b);
}

template <int Op>
[[gnu::always_inline]] inline uint32_t Execution::arith_as(uint32_t a, uint32_t b, int width) {
    if (width == 1) return arith_of<Op, 1>(a, b);
    if (width == 2) return arith_of<Op, 2>(a, b);
    return arith_of<Op, 4>(a, b);
}

template <int Width>
bool Execution::alu_of(int op, const Operand& dst, uint32_t b) {
    uint32_t a = 0;
    if (!read_operand(dst, Width, a)) return false;
    uint32_t r = 0;
    switch (op) {
        case 0: r = arith_of<0, Width>(a, b); break;
        case 1: r = arith_of<1, Width>(a, b); break;
        case 2: r = arith_of<2, Width>(a, b); break;
        case 3: r = arith_of<3, Width>(a, b); break;
        case 4: r = arith_of<4, Width>(a, b); break;
        case 5: r = arith_of<5, Width>(a, b); break;
        case 6: r = arith_of<6, Width>(a, b); break;
        default: arith_of<7, Width>(a, b); return true;
    }
    return write_operand(dst, Width, r);
}

[[gnu::noinline]] bool Execution::alu(int op, const Operand& dst, uint32_t b, int width) {
    if (width == 1) return alu_of<1>(op, dst, b);
    if (width == 2) return alu_of<2>(op, dst, b);
    return alu_of<4>(op, dst, b);
}

bool Execution::inc_dec(const Operand& o, int width, bool dec) {
    uint32_t a = 0;
    if (!read_operand(o, width, a)) return false;
    const uint32_t carry = s_.eflags & CF;
    const uint32_t r = dec ? arith_as<5>(a, 1, width) : arith_as<0>(a, 1, width);
    s_.eflags = (s_.eflags & ~CF) | carry;
    return write_operand(o, width, r);
}

bool Execution::condition(int cc) const { return Condition(s_.eflags, cc); }

// ---- control transfers ----

bool Execution::jump_to(uint32_t target) {
    if (!insn_.operand32) target &= 0xFFFF;
    else if (target > kSegmentEnd) return unsupported();
    next_ = target;
    return true;
}

bool Execution::relative_jump(uint32_t displacement) { return jump_to(next_ + displacement); }

bool Execution::load_segment(int segment, uint16_t selector) {
    s_.sreg[segment] = selector;
    return true;
}

bool Execution::far_return(uint32_t release, bool iret) {
    const int w = width_v();
    // The engine reads RETF's selector past the stack's end rather than
    // wrapping to its start, as IRET does.
    if (!iret && (s_.gpr[SP] & 0xFFFF) + 2 * w > kSegmentEnd + 1) return unsupported();
    uint32_t ip = 0, cs = 0;
    if (!pop(w, ip) || !pop(w, cs)) return false;
    if (iret && !pop_flags(w, true)) return false;
    if (ip > kSegmentEnd) return unsupported();
    s_.gpr[SP] = (s_.gpr[SP] & 0xFFFF0000u) | ((s_.gpr[SP] + release) & 0xFFFF);
    s_.sreg[CS] = static_cast<uint16_t>(cs);
    next_ = ip;
    return true;
}

// In real mode every flag a program may change: IOPL and NT too; bit 1
// always set, bits 3, 5 and 15 always clear; VM as it was, and RF too but
// for IRETD, which the engine has load it.
bool Execution::pop_flags(int width, bool iret) {
    uint32_t v = 0;
    if (!pop(width, v)) return false;
    constexpr uint32_t kWritable16 = 0x7FD5;
    constexpr uint32_t kWritable32 = kWritable16 | 0x00240000;  // AC, ID
    constexpr uint32_t RF = 0x00010000;
    const uint32_t writable = width == 4 ? (iret ? kWritable32 | RF : kWritable32) : kWritable16;
    s_.eflags = ((s_.eflags & ~writable) | (v & writable)) | 0x2;
    return true;
}

bool Execution::load_far_pointer(int segment) {
    if (!rm_.memory) return unsupported();
    const int w = width_v();
    uint32_t offset = 0, selector = 0;
    const bool flat = insn_.address32;
    if (!read(rm_.segment, rm_.offset, w, offset, flat) || !read(rm_.segment, rm_.offset + w, 2, selector, flat))
        return false;
    set_reg(insn_.reg(), w, offset);
    return load_segment(segment, static_cast<uint16_t>(selector));
}

// ---- ports ----

bool Execution::port_in(uint16_t port, int width, uint32_t& v) {
    if (!boundary()) return false;
    v = 0;
    for (int i = 0; i < width; ++i) v |= uint32_t{bus_.port_in(static_cast<uint16_t>(port + i))} << (8 * i);
    return true;
}

bool Execution::port_out(uint16_t port, int width, uint32_t v) {
    if (!boundary()) return false;
    for (int i = 0; i < width; ++i) bus_.port_out(static_cast<uint16_t>(port + i), static_cast<uint8_t>(v >> (8 * i)));
    return true;
}

// ---- strings: one iteration a step, as the engine counts them ----

bool Execution::string_op() {
    const uint8_t op = insn_.opcode;
    const int width = (op & 1) ? width_v() : 1;
    const uint32_t count_mask = insn_.address32 ? 0xFFFFFFFFu : 0xFFFFu;
    const uint32_t index_mask = count_mask;
    const bool flat = insn_.address32;
    if (rep_ && (s_.gpr[CX] & count_mask) == 0) return true;
    const int source = segment_ != kNoSegment ? segment_ : DS;
    const uint32_t si = s_.gpr[SI] & index_mask, di = s_.gpr[DI] & index_mask;
    const uint32_t step = flag(DF) ? static_cast<uint32_t>(-width) : static_cast<uint32_t>(width);
    auto advance = [&](int r) { s_.gpr[r] = (s_.gpr[r] & ~index_mask) | ((s_.gpr[r] + step) & index_mask); };
    uint32_t a = 0, b = 0;
    bool compares = false;
    switch (op) {
        case 0xA4:
        case 0xA5:  // MOVS
            if (!read(source, si, width, a, flat) || !write(ES, di, width, a, flat)) return false;
            advance(SI);
            advance(DI);
            break;
        case 0xA6:
        case 0xA7:  // CMPS
            if (!read(source, si, width, a, flat) || !read(ES, di, width, b, flat)) return false;
            arith_as<7>(a, b, width);
            advance(SI);
            advance(DI);
            compares = true;
            break;
        case 0xAA:
        case 0xAB:  // STOS
            if (!write(ES, di, width, reg(AX, width), flat)) return false;
            advance(DI);
            break;
        case 0xAC:
        case 0xAD:  // LODS
            if (!read(source, si, width, a, flat)) return false;
            set_reg(AX, width, a);
            advance(SI);
            break;
        case 0xAE:
        case 0xAF:  // SCAS
            if (!read(ES, di, width, b, flat)) return false;
            arith_as<7>(reg(AX, width), b, width);
            advance(DI);
            compares = true;
            break;
        case 0x6C:
        case 0x6D:  // INS: the store is checked before the port is read
            if (!in_segment(di, width, flat) || !host(linear(ES, di)) || !host(linear(ES, di) + width - 1))
                return in_segment(di, width, flat) && fail(Outcome::fault);
            if (!port_in(static_cast<uint16_t>(s_.gpr[DX]), width, a) || !write(ES, di, width, a, flat)) return false;
            advance(DI);
            break;
        default:  // OUTS
            if (!read(source, si, width, a, flat) || !port_out(static_cast<uint16_t>(s_.gpr[DX]), width, a)) return false;
            advance(SI);
            break;
    }
    if (!rep_) return true;
    // The engine comes back to the instruction after each iteration, and
    // leaves it at once only when a comparison ends it; a count run out
    // ends it on the next visit.
    s_.gpr[CX] = (s_.gpr[CX] & ~count_mask) | ((s_.gpr[CX] - 1) & count_mask);
    // Right after STI, MOV SS or POP SS the engine leaves as the count runs out.
    const bool ended = shadowed_ && (s_.gpr[CX] & count_mask) == 0;
    if (!ended && (!compares || (rep_ == 0xF3) == flag(ZF))) next_ = s_.eip;
    return true;
}

// ---- decimal arithmetic ----

// DAA, DAS: AL as two packed decimal digits after an addition or subtraction.
void Execution::decimal_adjust(bool subtract) {
    const uint32_t old = reg(AX, 1);
    uint32_t al = old, f = 0;
    const bool carry = flag(CF);
    if ((al & 0xF) > 9 || flag(AF)) {
        if (subtract && (al < 6 || carry)) f |= CF;
        al = (subtract ? al - 6 : al + 6) & 0xFF;
        f |= AF;
    }
    if (old > 0x99 || carry) {
        al = (subtract ? al - 0x60 : al + 0x60) & 0xFF;
        f |= CF;
    }
    set_reg(AX, 1, al);
    set_flags(kArithmetic, f | ResultFlags(al, 1));
}

// AAA, AAS: AL as one unpacked decimal digit, its carry into AH.
void Execution::ascii_adjust(bool subtract) {
    uint32_t al = reg(AX, 1), ah = reg(AX + 4, 1);
    if ((al & 0xF) > 9 || flag(AF)) {
        // AX as a whole takes the six, so AL's carry or borrow reaches AH.
        const uint32_t carry = subtract ? (al < 6 ? 1 : 0) : (al > 0xF9 ? 1 : 0);
        ah = subtract ? ah - 1 - carry : ah + 1 + carry;
        al = subtract ? al - 6 : al + 6;
        s_.eflags |= CF | AF;
    } else {
        s_.eflags &= ~(CF | AF);
    }
    set_reg(AX, 2, ((ah & 0xFF) << 8) | (al & 0xF));
}

// ---- groups ----

bool Execution::group2(const Operand& o, int width, uint32_t count) {
    count &= 0x1F;
    uint32_t a = 0;
    if (!read_operand(o, width, a)) return false;
    // The engine stores the operand back whatever the count.
    if (count == 0) return write_operand(o, width, a);
    const int bits = 8 * width;
    const uint32_t m = Mask(width), sign = Sign(width);
    uint32_t r = 0, f = s_.eflags;
    switch (insn_.reg()) {
        case 0: {  // ROL
            const int n = count % bits;
            r = n ? ((a << n) | (a >> (bits - n))) & m : a;
            f = (f & ~(CF | OF)) | (r & 1 ? CF : 0);
            if (((r & sign) != 0) != ((r & 1) != 0)) f |= OF;
            break;
        }
        case 1: {  // ROR
            const int n = count % bits;
            r = n ? ((a >> n) | (a << (bits - n))) & m : a;
            f = (f & ~(CF | OF)) | (r & sign ? CF : 0);
            if (((r ^ (r << 1)) & sign) != 0) f |= OF;
            break;
        }
        case 2:    // RCL
        case 3: {  // RCR
            const int n = width == 4 ? static_cast<int>(count) : static_cast<int>(count % (bits + 1));
            if (n == 0) return write_operand(o, width, a);
            uint64_t wide = (uint64_t{flag(CF) ? 1u : 0u} << bits) | a;
            const uint64_t all = (uint64_t{1} << (bits + 1)) - 1;
            if (insn_.reg() == 2) wide = ((wide << n) | (wide >> (bits + 1 - n))) & all;
            else wide = ((wide >> n) | (wide << (bits + 1 - n))) & all;
            r = static_cast<uint32_t>(wide) & m;
            f = (f & ~(CF | OF)) | ((wide >> bits) & 1 ? CF : 0);
            if ((a ^ r) & sign) f |= OF;
            break;
        }
        case 4:
        case 6: {  // SHL
            const uint32_t before = count > 1 ? (a << (count - 1)) & m : a;
            r = count >= 32 ? 0 : (a << count) & m;
            f = ResultFlags(r, width) | (before & sign ? CF : 0) | (((before ^ r) & sign) ? OF : 0);
            f |= s_.eflags & ~kArithmetic;
            break;
        }
        case 5: {  // SHR
            const uint32_t before = a >> (count - 1);
            r = a >> count;
            f = ResultFlags(r, width) | (before & 1 ? CF : 0) | (((before ^ r) & sign) ? OF : 0);
            f |= s_.eflags & ~kArithmetic;
            break;
        }
        default: {  // SAR
            const auto sa = static_cast<int32_t>(SignExtend(a, width));
            const auto before = static_cast<uint32_t>(sa >> (count - 1));
            r = static_cast<uint32_t>(sa >> count) & m;
            f = ResultFlags(r, width) | (before & 1 ? CF : 0) | (((before ^ r) & sign) ? OF : 0);
            f |= s_.eflags & ~kArithmetic;
            break;
        }
    }
    s_.eflags = f;
    return write_operand(o, width, r);
}

bool Execution::multiply(int width, uint32_t b, bool is_signed) {
    const int bits = 8 * width;
    uint64_t product = 0;
    bool over = false;
    const uint32_t a = reg(AX, width);
    if (is_signed) {
        const int64_t p = int64_t{static_cast<int32_t>(SignExtend(a, width))} * static_cast<int32_t>(SignExtend(b, width));
        product = static_cast<uint64_t>(p);
        over = p != static_cast<int64_t>(static_cast<int32_t>(SignExtend(static_cast<uint32_t>(p), width)));
    } else {
        product = uint64_t{a} * b;
        over = (product >> bits) != 0;
    }
    const auto low = static_cast<uint32_t>(product) & Mask(width);
    const auto high = static_cast<uint32_t>(product >> bits) & Mask(width);
    if (width == 1) set_reg(AX, 2, static_cast<uint32_t>(product) & 0xFFFF);
    else {
        set_reg(AX, width, low);
        set_reg(DX, width, high);
    }
    set_flags(kArithmetic, ResultFlags(low, width) | (over ? CF | OF : 0));
    return true;
}

bool Execution::imul(int dst, uint32_t a, uint32_t b, int width) {
    const int64_t p = int64_t{static_cast<int32_t>(SignExtend(a, width))} * static_cast<int32_t>(SignExtend(b, width));
    const uint32_t low = static_cast<uint32_t>(p) & Mask(width);
    const bool over = p != static_cast<int64_t>(static_cast<int32_t>(SignExtend(low, width)));
    set_reg(dst, width, low);
    set_flags(kArithmetic, ResultFlags(low, width) | (over ? CF | OF : 0));
    return true;
}

// A zero divisor or a quotient too wide: the divide error, at the instruction.
bool Execution::divide(int width, uint32_t b, bool is_signed) {
    const int bits = 8 * width;
    const uint32_t m = Mask(width);
    const uint64_t dividend = width == 1 ? reg(AX, 2) : (uint64_t{reg(DX, width)} << bits) | reg(AX, width);
    if ((b & m) == 0) return divide_error();
    uint32_t q = 0, rem = 0;
    if (is_signed) {
        const int64_t n = bits == 32 ? static_cast<int64_t>(dividend)
                                     : static_cast<int64_t>(dividend << (64 - 2 * bits)) >> (64 - 2 * bits);
        const int64_t d = static_cast<int32_t>(SignExtend(b, width));
        if (n == INT64_MIN && d == -1) return divide_error();
        const int64_t quotient = n / d;
        const int64_t half = int64_t{1} << (bits - 1);
        if (quotient >= half || quotient < -half) return divide_error();
        q = static_cast<uint32_t>(quotient) & m;
        rem = static_cast<uint32_t>(n % d) & m;
    } else {
        const uint64_t quotient = dividend / (b & m);
        if (quotient > m) return divide_error();
        q = static_cast<uint32_t>(quotient);
        rem = static_cast<uint32_t>(dividend % (b & m));
    }
    if (width == 1) set_reg(AX, 2, (rem << 8) | q);
    else {
        set_reg(AX, width, q);
        set_reg(DX, width, rem);
    }
    return true;
}

bool Execution::group3(int width) {
    uint32_t a = 0;
    if (!read_operand(rm_, width, a)) return false;
    switch (insn_.reg()) {
        case 0: arith_as<4>(a, imm(imm_at_, width), width); return true;  // TEST
        case 1: return unsupported();  // the engine takes it for no instruction
        case 2: return write_operand(rm_, width, ~a);
        case 3: {
            const uint32_t r = arith_as<5>(0, a, width);
            return write_operand(rm_, width, r);
        }
        case 4: return multiply(width, a, false);
        case 5: return multiply(width, a, true);
        case 6: return divide(width, a, false);
        default: return divide(width, a, true);
    }
}

bool Execution::group5() {
    const int w = width_v();
    uint32_t v = 0;
    switch (insn_.reg()) {
        case 0: return inc_dec(rm_, w, false);
        case 1: return inc_dec(rm_, w, true);
        case 2: {
            const uint32_t back = next_;
            return read_operand(rm_, w, v) && jump_to(v) && push(w, back);
        }
        case 3:
        case 5: {
            if (!rm_.memory) return unsupported();
            uint32_t selector = 0;
            if (!read(rm_.segment, rm_.offset, w, v, insn_.address32) ||
                !read(rm_.segment, rm_.offset + w, 2, selector, insn_.address32))
                return false;
            if (v > kSegmentEnd) return unsupported();
            if (insn_.reg() == 3 && (!room(2, w) || !push(w, s_.sreg[CS]) || !push(w, next_))) return false;
            s_.sreg[CS] = static_cast<uint16_t>(selector);
            next_ = v;
            return true;
        }
        case 4:
            if (!read_operand(rm_, w, v)) return false;
            return jump_to(v);
        case 6: return read_operand(rm_, w, v) && push(w, v);
        default: return unsupported();
    }
}

// ---- the one-byte map ----

inline bool Execution::one_byte() {
    const uint8_t op = insn_.opcode;
    const int wv = width_v();
    if (op < 0x40 && (op & 7) < 6) {
        const int kind = op >> 3, form = op & 7;
        const int width = (form & 1) ? wv : 1;
        const Operand reg_operand{false, insn_.reg()};
        uint32_t b = 0;
        switch (form) {
            case 0:
            case 1: return alu(kind, rm_, reg(insn_.reg(), width), width);
            case 2:
            case 3: return read_operand(rm_, width, b) && alu(kind, reg_operand, b, width);
            case 4: return alu(kind, Operand{false, AX}, byte(at_), 1);
            default: return alu(kind, Operand{false, AX}, imm(at_, wv), wv);
        }
    }
    uint32_t v = 0, t = 0;
    switch (op) {
        case 0x40:
        case 0x41:
        case 0x42:
        case 0x43:
        case 0x44:
        case 0x45:
        case 0x46:
        case 0x47:
            return inc_dec(Operand{false, op & 7}, wv, false);
        case 0x48:
        case 0x49:
        case 0x4A:
        case 0x4B:
        case 0x4C:
        case 0x4D:
        case 0x4E:
        case 0x4F:
            return inc_dec(Operand{false, op & 7}, wv, true);
        case 0x50:
        case 0x51:
        case 0x52:
        case 0x53:
        case 0x54:
        case 0x55:
        case 0x56:
        case 0x57:
            return push(wv, reg(op & 7, wv));
        case 0x58:
        case 0x59:
        case 0x5A:
        case 0x5B:
        case 0x5C:
        case 0x5D:
        case 0x5E:
        case 0x5F:
            if (!pop(wv, v)) return false;
            set_reg(op & 7, wv, v);
            return true;
        case 0x70:
        case 0x71:
        case 0x72:
        case 0x73:
        case 0x74:
        case 0x75:
        case 0x76:
        case 0x77:
        case 0x78:
        case 0x79:
        case 0x7A:
        case 0x7B:
        case 0x7C:
        case 0x7D:
        case 0x7E:
        case 0x7F:
            return !condition(op & 0xF) || relative_jump(SignExtend(byte(at_), 1));
        case 0x91:
        case 0x92:
        case 0x93:
        case 0x94:
        case 0x95:
        case 0x96:
        case 0x97:
            t = reg(AX, wv);
            set_reg(AX, wv, reg(op & 7, wv));
            set_reg(op & 7, wv, t);
            return true;
        case 0xB0:
        case 0xB1:
        case 0xB2:
        case 0xB3:
        case 0xB4:
        case 0xB5:
        case 0xB6:
        case 0xB7:
            set_reg(op & 7, 1, byte(at_));
            return true;
        case 0xB8:
        case 0xB9:
        case 0xBA:
        case 0xBB:
        case 0xBC:
        case 0xBD:
        case 0xBE:
        case 0xBF:
            set_reg(op & 7, wv, imm(at_, wv));
            return true;
        case 0xA4:
        case 0xA5:
        case 0xA6:
        case 0xA7:
        case 0xAA:
        case 0xAB:
        case 0xAC:
        case 0xAD:
        case 0xAE:
        case 0xAF:
        case 0x6C:
        case 0x6D:
        case 0x6E:
        case 0x6F:
            return string_op();
        case 0x06:
        case 0x0E:
        case 0x16:
        case 0x1E: return push(wv, s_.sreg[op >> 3]);
        case 0x07:
        case 0x17:
        case 0x1F:
            if (!pop(wv, v)) return false;
            shadows_ = op == 0x17;
            return load_segment(op >> 3, static_cast<uint16_t>(v));
        case 0x60: {
            if (!room(8, wv)) return false;
            const uint32_t sp = s_.gpr[SP];
            for (int r = 0; r < 8; ++r)
                if (!push(wv, r == SP ? sp : s_.gpr[r])) return false;
            return true;
        }
        case 0x61:
            for (int r = 7; r >= 0; --r) {
                if (!pop(wv, v)) return false;
                if (r != SP) set_reg(r, wv, v);
            }
            return true;
        case 0x68: return push(wv, imm(at_, wv));
        case 0x6A: return push(wv, SignExtend(byte(at_), 1));
        case 0x69: return read_operand(rm_, wv, v) && imul(insn_.reg(), v, imm(imm_at_, wv), wv);
        case 0x6B: return read_operand(rm_, wv, v) && imul(insn_.reg(), v, SignExtend(byte(imm_at_), 1), wv);
        case 0x80:
        case 0x82: return alu(insn_.reg(), rm_, byte(imm_at_), 1);
        case 0x81: return alu(insn_.reg(), rm_, imm(imm_at_, wv), wv);
        case 0x83: return alu(insn_.reg(), rm_, SignExtend(byte(imm_at_), 1), wv);
        case 0x84:
        case 0x85: {
            const int width = op & 1 ? wv : 1;
            if (!read_operand(rm_, width, v)) return false;
            arith_as<4>(v, reg(insn_.reg(), width), width);
            return true;
        }
        case 0x86:
        case 0x87: {
            const int width = op & 1 ? wv : 1;
            if (!read_operand(rm_, width, v)) return false;
            const uint32_t r = reg(insn_.reg(), width);
            if (!write_operand(rm_, width, r)) return false;
            set_reg(insn_.reg(), width, v);
            return true;
        }
        case 0x88:
        case 0x89: return write_operand(rm_, op & 1 ? wv : 1, reg(insn_.reg(), op & 1 ? wv : 1));
        case 0x8A:
        case 0x8B: {
            const int width = op & 1 ? wv : 1;
            if (!read_operand(rm_, width, v)) return false;
            set_reg(insn_.reg(), width, v);
            return true;
        }
        case 0x8C:
            if (insn_.reg() > GS) return unsupported();
            // A register takes the selector zero-extended; memory, its word.
            return write_operand(rm_, rm_.memory ? 2 : wv, s_.sreg[insn_.reg()]);
        case 0x8D:
            if (!rm_.memory) return unsupported();
            set_reg(insn_.reg(), wv, rm_.offset);
            return true;
        case 0x8E:
            if (insn_.reg() == CS || insn_.reg() > GS) return unsupported();
            shadows_ = insn_.reg() == SS;
            return read_operand(rm_, 2, v) && load_segment(insn_.reg(), static_cast<uint16_t>(v));
        case 0x8F:
            if (insn_.reg() != 0) return unsupported();
            if (!pop(wv, v)) return false;
            // The offset uses SP as the pop left it.
            decode_modrm();
            return write_operand(rm_, wv, v);
        case 0x90: return true;
        case 0x98:
            if (wv == 4) s_.gpr[AX] = SignExtend(reg(AX, 2), 2);
            else set_reg(AX, 2, SignExtend(reg(AX, 1), 1));
            return true;
        case 0x99: set_reg(DX, wv, reg(AX, wv) & Sign(wv) ? 0xFFFFFFFFu : 0); return true;
        case 0x9A:
            // Operands are taken before the pushes, which may land on them.
            v = imm(at_, wv);
            t = imm(at_ + wv, 2);
            if (v > kSegmentEnd) return unsupported();
            if (!room(2, wv) || !push(wv, s_.sreg[CS]) || !push(wv, next_)) return false;
            s_.sreg[CS] = static_cast<uint16_t>(t);
            next_ = v;
            return true;
        case 0x9C:
            // The copy pushed has RF and VM clear.
            return push(wv, wv == 4 ? s_.eflags & 0x00FCFFFF : s_.eflags & 0xFFFF);
        case 0x9D: return pop_flags(wv);
        case 0x9E: set_flags(SF | ZF | AF | PF | CF, reg(AX + 4, 1)); return true;
        case 0x9F: set_reg(AX + 4, 1, (s_.eflags & 0xD7) | 0x02); return true;
        case 0xA0:
        case 0xA1:
        case 0xA2:
        case 0xA3: {
            const int width = op & 1 ? wv : 1;
            const int seg = segment_ != kNoSegment ? segment_ : DS;
            const uint32_t offset = imm(at_, insn_.address32 ? 4 : 2);
            if (op < 0xA2) {
                if (!read(seg, offset, width, v, insn_.address32)) return false;
                set_reg(AX, width, v);
                return true;
            }
            return write(seg, offset, width, reg(AX, width), insn_.address32);
        }
        case 0xA8: arith_as<4>(reg(AX, 1), byte(at_), 1); return true;
        case 0xA9: arith_as<4>(reg(AX, wv), imm(at_, wv), wv); return true;
        case 0xC0:
        case 0xC1: return group2(rm_, op & 1 ? wv : 1, byte(imm_at_));
        case 0xD0:
        case 0xD1: return group2(rm_, op & 1 ? wv : 1, 1);
        case 0xD2:
        case 0xD3: return group2(rm_, op & 1 ? wv : 1, reg(CX, 1));
        case 0xC2:
        case 0xC3:
            if (!pop(wv, v)) return false;
            if (op == 0xC2) s_.gpr[SP] = (s_.gpr[SP] & 0xFFFF0000u) | ((s_.gpr[SP] + imm(at_, 2)) & 0xFFFF);
            return jump_to(v);
        case 0xC4: return load_far_pointer(ES);
        case 0xC5: return load_far_pointer(DS);
        case 0xC6:
        case 0xC7:
            if (insn_.reg() != 0) return unsupported();
            return write_operand(rm_, op & 1 ? wv : 1, imm(imm_at_, op & 1 ? wv : 1));
        case 0xC8: {
            // Operands are taken before the pushes, which may land on them.
            const uint32_t level = byte(at_ + 2) & 0x1F;
            const uint32_t size = imm(at_, 2);
            if (level > 1) return unsupported();
            // The frame's pointer as ESP less the push, in all 32 bits; BP
            // takes it as wide as the stack's addresses.
            const uint32_t frame = s_.gpr[SP] - wv;
            if (!room(1 + level, wv) || !push(wv, reg(BP, wv))) return false;
            if (level == 1 && !push(wv, frame)) return false;
            set_reg(BP, 2, frame);
            s_.gpr[SP] = (s_.gpr[SP] & 0xFFFF0000u) | ((s_.gpr[SP] - size) & 0xFFFF);
            return true;
        }
        case 0xC9:
            s_.gpr[SP] = (s_.gpr[SP] & 0xFFFF0000u) | (s_.gpr[BP] & 0xFFFF);
            if (!pop(wv, v)) return false;
            set_reg(BP, wv, v);
            return true;
        case 0xCA: return far_return(imm(at_, 2), false);
        case 0xCB: return far_return(0, false);
        case 0xCC: return interrupt(3);
        // The engine reports INT 6 as an invalid opcode.
        case 0xCD: return byte(at_) == 6 ? unsupported() : interrupt(byte(at_));
        case 0xCE: return !flag(OF) || interrupt(4);
        case 0xCF: return far_return(0, true);
        case 0x27:
        case 0x2F: decimal_adjust(op == 0x2F); return true;
        case 0x37:
        case 0x3F: ascii_adjust(op == 0x3F); return true;
        case 0xD4:
            if (byte(at_) == 0) return divide_error();
            v = reg(AX, 1);
            set_reg(AX, 2, ((v / byte(at_)) << 8) | (v % byte(at_)));
            set_flags(kArithmetic, ResultFlags(v % byte(at_), 1));
            return true;
        case 0xD5:
            v = (reg(AX, 1) + reg(AX + 4, 1) * byte(at_)) & 0xFF;
            set_reg(AX, 2, v);
            set_flags(kArithmetic, ResultFlags(v, 1));
            return true;
        case 0xD7: {
            const int seg = segment_ != kNoSegment ? segment_ : DS;
            const uint32_t mask = insn_.address32 ? 0xFFFFFFFFu : 0xFFFFu;
            if (!read(seg, (s_.gpr[BX] + reg(AX, 1)) & mask, 1, v, insn_.address32)) return false;
            set_reg(AX, 1, v);
            return true;
        }
        case 0xE0:
        case 0xE1:
        case 0xE2:
        case 0xE3: {
            const uint32_t mask = insn_.address32 ? 0xFFFFFFFFu : 0xFFFFu;
            uint32_t count = s_.gpr[CX] & mask;
            bool taken = false;
            if (op == 0xE3) {
                taken = count == 0;
            } else {
                count = (count - 1) & mask;
                s_.gpr[CX] = (s_.gpr[CX] & ~mask) | count;
                taken = count != 0 && (op == 0xE2 || (op == 0xE1) == flag(ZF));
            }
            return !taken || relative_jump(SignExtend(byte(at_), 1));
        }
        case 0xE4:
        case 0xE5: return port_in(byte(at_), op & 1 ? wv : 1, v) && (set_reg(AX, op & 1 ? wv : 1, v), true);
        case 0xE6:
        case 0xE7: return port_out(byte(at_), op & 1 ? wv : 1, reg(AX, op & 1 ? wv : 1));
        case 0xEC:
        case 0xED:
            return port_in(static_cast<uint16_t>(s_.gpr[DX]), op & 1 ? wv : 1, v) &&
                   (set_reg(AX, op & 1 ? wv : 1, v), true);
        case 0xEE:
        case 0xEF: return port_out(static_cast<uint16_t>(s_.gpr[DX]), op & 1 ? wv : 1, reg(AX, op & 1 ? wv : 1));
        case 0xE8:
            t = next_;
            if (!relative_jump(imm(at_, wv))) return false;
            return push(wv, t);
        case 0xE9: return relative_jump(imm(at_, wv));
        case 0xEA:
            v = imm(at_, wv);
            if (v > kSegmentEnd) return unsupported();
            s_.sreg[CS] = static_cast<uint16_t>(imm(at_ + wv, 2));
            next_ = v;
            return true;
        case 0xEB: return relative_jump(SignExtend(byte(at_), 1));
        case 0xF4: result_ = Result::halt; return true;
        case 0xF5: s_.eflags ^= CF; return true;
        case 0xF6: return group3(1);
        case 0xF7: return group3(wv);
        case 0xF8: s_.eflags &= ~CF; return true;
        case 0xF9: s_.eflags |= CF; return true;
        case 0xFA: s_.eflags &= ~IF; return true;
        case 0xFB:
            s_.eflags |= IF;
            shadows_ = true;
            return true;
        case 0xFC: s_.eflags &= ~DF; return true;
        case 0xFD: s_.eflags |= DF; return true;
        case 0xFE:
            if (insn_.reg() > 1) return unsupported();
            return inc_dec(rm_, 1, insn_.reg() == 1);
        case 0xFF: return group5();
        default: return unsupported();
    }
}

// ---- the two-byte map ----

bool Execution::bit_test(const Operand& o, int width, uint32_t bit, int op, bool register_offset) {
    Operand at = o;
    const int bits = 8 * width;
    if (o.memory && register_offset) {
        // The bit offset reaches beyond the operand, signed, in whole operands.
        const auto offset = static_cast<int32_t>(SignExtend(bit, width));
        at.offset += static_cast<uint32_t>((offset >> (width == 4 ? 5 : 4)) * width);
        if (!insn_.address32) at.offset &= 0xFFFF;
    }
    bit &= bits - 1;
    uint32_t v = 0;
    if (!read_operand(at, width, v)) return false;
    set_flags(CF, (v >> bit) & 1);
    switch (op) {
        case 1: v |= 1u << bit; break;
        case 2: v &= ~(1u << bit); break;
        case 3: v ^= 1u << bit; break;
        default: return true;
    }
    return write_operand(at, width, v);
}

bool Execution::double_shift(bool left, uint32_t count) {
    const int w = width_v(), bits = 8 * w;
    count &= 0x1F;
    uint32_t a = 0;
    if (!read_operand(rm_, w, a)) return false;
    if (count == 0) return write_operand(rm_, w, a);
    const uint32_t b = reg(insn_.reg(), w);
    const uint64_t m = Mask(w);
    uint64_t r = 0;
    uint32_t cf = 0;
    uint64_t before = 0;
    // Word operands take counts up to 31, as the destination, the source
    // and the destination again in a row.
    const uint64_t wide = w == 2 ? (uint64_t{a} << 32) | (uint64_t{b} << 16) | a : (uint64_t{a} << 32) | b;
    const int total = w == 2 ? 48 : 64;
    if (left) {
        r = (wide << count >> (total - bits)) & m;
        before = (wide << (count - 1) >> (total - bits)) & m;
        cf = (wide >> (total - count)) & 1;
    } else {
        const uint64_t low = w == 2 ? wide : (uint64_t{b} << 32) | a;
        r = (low >> count) & m;
        before = (low >> (count - 1)) & m;
        cf = (low >> (count - 1)) & 1;
    }
    const auto res = static_cast<uint32_t>(r);
    // OF: whether the last bit shifted changed the sign.
    const uint32_t of = ((before ^ r) & Sign(w)) ? OF : 0;
    set_flags(kArithmetic, ResultFlags(res, w) | cf | of);
    return write_operand(rm_, w, res);
}

// BSF, BSR: the engine's flags are the source's, as a logic result's.
bool Execution::bit_scan(bool reverse) {
    const int w = width_v();
    uint32_t v = 0;
    if (!read_operand(rm_, w, v)) return false;
    set_flags(kArithmetic, ResultFlags(v, w));
    if (v == 0) return true;
    set_reg(insn_.reg(), w, reverse ? 31 - __builtin_clz(v) : __builtin_ctz(v));
    return true;
}

bool Execution::two_byte() {
    const uint8_t op = insn_.opcode;
    const int wv = width_v();
    uint32_t v = 0;
    if (op >= 0x80 && op < 0x90) return !condition(op & 0xF) || relative_jump(imm(at_, wv));
    if (op >= 0x90 && op < 0xA0) return write_operand(rm_, 1, condition(op & 0xF) ? 1 : 0);
    switch (op) {
        case 0xA0:
        case 0xA8: return push(wv, s_.sreg[op == 0xA0 ? FS : GS]);
        case 0xA1:
        case 0xA9:
            if (!pop(wv, v)) return false;
            return load_segment(op == 0xA1 ? FS : GS, static_cast<uint16_t>(v));
        case 0xA3: return bit_test(rm_, wv, reg(insn_.reg(), wv), 0, true);
        case 0xAB: return bit_test(rm_, wv, reg(insn_.reg(), wv), 1, true);
        case 0xB3: return bit_test(rm_, wv, reg(insn_.reg(), wv), 2, true);
        case 0xBB: return bit_test(rm_, wv, reg(insn_.reg(), wv), 3, true);
        case 0xBA:
            if (insn_.reg() < 4) return unsupported();
            return bit_test(rm_, wv, byte(imm_at_), insn_.reg() - 4, false);
        case 0xA4: return double_shift(true, byte(imm_at_));
        case 0xA5: return double_shift(true, reg(CX, 1));
        case 0xAC: return double_shift(false, byte(imm_at_));
        case 0xAD: return double_shift(false, reg(CX, 1));
        case 0xAF: return read_operand(rm_, wv, v) && imul(insn_.reg(), reg(insn_.reg(), wv), v, wv);
        case 0xB2: return load_far_pointer(SS);
        case 0xB4: return load_far_pointer(FS);
        case 0xB5: return load_far_pointer(GS);
        case 0xBC:
        case 0xBD: return bit_scan(op == 0xBD);
        case 0xB6:
        case 0xB7:
            if (!read_operand(rm_, op == 0xB6 ? 1 : 2, v)) return false;
            set_reg(insn_.reg(), wv, v);
            return true;
        case 0xBE:
        case 0xBF:
            if (!read_operand(rm_, op == 0xBE ? 1 : 2, v)) return false;
            set_reg(insn_.reg(), wv, SignExtend(v, op == 0xBE ? 1 : 2));
            return true;
        default: return unsupported();
    }
}


// The plainest and commonest forms, by their opcodes without prefixes.
enum class Quick : uint8_t { none, alu, inc_dec, push, pop, jump, call, ret, move, move_immediate, nop };

constexpr auto kQuickForm = [] {
    std::array<Quick, 256> form{};
    for (int op = 0x00; op < 0x40; op += 8) form[op + 1] = form[op + 3] = form[op + 5] = Quick::alu;
    form[0x81] = form[0x83] = Quick::alu;
    form[0xE8] = Quick::call;
    form[0xC3] = Quick::ret;
    for (int op = 0x40; op <= 0x4F; ++op) form[op] = Quick::inc_dec;
    for (int op = 0x50; op <= 0x57; ++op) form[op] = Quick::push;
    for (int op = 0x58; op <= 0x5F; ++op) form[op] = Quick::pop;
    for (int op = 0x70; op <= 0x7F; ++op) form[op] = Quick::jump;
    for (int op = 0x88; op <= 0x8B; ++op) form[op] = Quick::move;
    for (int op = 0xB8; op <= 0xBF; ++op) form[op] = Quick::move_immediate;
    form[0xEB] = Quick::jump;
    form[0x90] = Quick::nop;
    return form;
}();

constexpr int kNotQuick = -1;

// The memory operand of a ModRM with no override, code at the opcode and
// `others` bytes of the instruction besides it, the ModRM, the SIB and the
// displacement (66h, 67h, an immediate), where it lies in one page;
// nullptr where anything is unusual.
uint8_t* QuickOperand(const X86Interpreter::Memory& memory, const X86State& s, const X86Instruction& insn,
                      const uint8_t* code, uint32_t width, uint32_t others, uint32_t& at) {
    constexpr uint32_t kPage = X86Interpreter::kPageBytes;
    static constexpr int kBase[8] = {BX, BX, BP, BP, SI, DI, BP, BX};
    static constexpr int kIndex[8] = {SI, DI, SI, DI, -1, -1, -1, -1};
    const int mod = insn.mod(), rm = insn.modrm & 7;
    uint32_t ea = 0, p = 2;
    int segment = DS;
    if (insn.address32) {
        int base = rm;
        if (rm == 4) {
            const uint8_t sib = code[p++];
            base = sib & 7;
            const int index = (sib >> 3) & 7;
            if (index != SP) ea = s.gpr[index] << (sib >> 6);
        }
        uint32_t d = 0;
        if (base == BP && mod == 0) {
            std::memcpy(&d, code + p, sizeof d);
            ea += d;
            p += 4;
        } else {
            ea += s.gpr[base];
            if (base == BP || base == SP) segment = SS;
        }
        if (mod == 1) {
            ea += static_cast<uint32_t>(int32_t{static_cast<int8_t>(code[p])});
            p += 1;
        } else if (mod == 2) {
            std::memcpy(&d, code + p, sizeof d);
            ea += d;
            p += 4;
        }
        // Bytes in a row from the segment's base, as the engine takes them.
        if (p + others != insn.length) return nullptr;
    } else if (mod == 0 && rm == 6) {
        uint16_t d = 0;
        std::memcpy(&d, code + p, sizeof d);
        ea = d;
        p += 2;
    } else {
        ea = s.gpr[kBase[rm]];
        if (kIndex[rm] >= 0) ea += s.gpr[kIndex[rm]];
        if (kBase[rm] == BP) segment = SS;
        if (mod == 1) {
            ea += static_cast<uint32_t>(int32_t{static_cast<int8_t>(code[p])});
            p += 1;
        } else if (mod == 2) {
            uint16_t d = 0;
            std::memcpy(&d, code + p, sizeof d);
            ea += d;
            p += 2;
        }
    }
    if (!insn.address32) {
        ea &= 0xFFFF;
        if (p + others != insn.length || ea > kSegmentEnd - (width - 1)) return nullptr;
    }
    at = (uint32_t{s.sreg[segment]} << 4) + ea;
    if (at >= kLinearEnd || at % kPage + width > kPage) return nullptr;
    uint8_t* page = memory.page[at / kPage];
    return page ? page + at % kPage : nullptr;
}

// MOV between a register and memory, for QuickStep: the Result, or
// kNotQuick; EIP left to the caller.
int QuickMove(const X86Interpreter::Memory& memory, X86Interpreter::Bus& bus, X86State& s, const X86Instruction& insn,
              uint32_t start, const uint8_t* code) {
    constexpr uint32_t kPage = X86Interpreter::kPageBytes;
    const uint8_t op = insn.opcode;
    const uint32_t width = op & 1 ? (insn.operand32 ? 4 : 2) : 1;
    // After 66h, the ModRM byte is one further on.
    const uint8_t* after = code + insn.prefixes;
    uint32_t at = 0;
    uint8_t* b = QuickOperand(memory, s, insn, after, width, insn.prefixes, at);
    if (!b) return kNotQuick;
    const int r = insn.reg();
    if (op & 2) {  // a load
        uint32_t v = 0;
        if (width == 4) {
            std::memcpy(&v, b, sizeof v);
        } else if (width == 2) {
            uint16_t h = 0;
            std::memcpy(&h, b, sizeof h);
            v = h;
        } else {
            v = *b;
        }
        if (bus.at_boundary(start, insn.length)) return static_cast<int>(Result::stopped);
        if (width == 4) s.gpr[r] = v;
        else if (width == 2) s.gpr[r] = (s.gpr[r] & 0xFFFF0000u) | v;
        else if (r < 4) s.gpr[r] = (s.gpr[r] & 0xFFFFFF00u) | v;
        else s.gpr[r - 4] = (s.gpr[r - 4] & 0xFFFF00FFu) | (v << 8);
    } else {
        if (bus.at_boundary(start, insn.length)) return static_cast<int>(Result::stopped);
        if (width == 4) {
            std::memcpy(b, &s.gpr[r], sizeof s.gpr[r]);
        } else if (width == 2) {
            const auto h = static_cast<uint16_t>(s.gpr[r]);
            std::memcpy(b, &h, sizeof h);
        } else {
            *b = static_cast<uint8_t>(r < 4 ? s.gpr[r] : s.gpr[r - 4] >> 8);
        }
        if (memory.noted[at / kPage]) bus.stored(at, width);
    }
    return static_cast<int>(Result::done);
}

// A word or doubleword ALU operation by its /digit; false for CMP, which
// keeps its result.
template <int Width>
inline bool QuickArith(int kind, uint32_t& eflags, uint32_t a, uint32_t b, uint32_t& r) {
    switch (kind) {
        case 0: r = Arith<0, Width>(eflags, a, b); return true;
        case 1: r = Arith<1, Width>(eflags, a, b); return true;
        case 2: r = Arith<2, Width>(eflags, a, b); return true;
        case 3: r = Arith<3, Width>(eflags, a, b); return true;
        case 4: r = Arith<4, Width>(eflags, a, b); return true;
        case 5: r = Arith<5, Width>(eflags, a, b); return true;
        case 6: r = Arith<6, Width>(eflags, a, b); return true;
        default: Arith<7, Width>(eflags, a, b); return false;
    }
}

template <int Width>
uint32_t QuickLoad(const uint8_t* b) {
    if constexpr (Width == 4) {
        uint32_t v = 0;
        std::memcpy(&v, b, sizeof v);
        return v;
    } else {
        uint16_t v = 0;
        std::memcpy(&v, b, sizeof v);
        return v;
    }
}

template <int Width>
void QuickSet(uint32_t& r, uint32_t v) {
    if constexpr (Width == 4) r = v;
    else r = (r & 0xFFFF0000u) | (v & 0xFFFF);
}

// A word (or with 66h doubleword) ALU operation between registers, memory
// and immediates (01, 03, 05 and the like, 81, 83), for QuickStep: the
// Result, or kNotQuick; EIP left to the caller.
template <int Width>
[[gnu::noinline]] int QuickAlu(const X86Interpreter::Memory& memory, X86Interpreter::Bus& bus, X86State& s,
                               const X86Instruction& insn, uint32_t start, const uint8_t* code) {
    constexpr uint32_t kPage = X86Interpreter::kPageBytes;
    const uint8_t op = insn.opcode;
    const auto stopped = static_cast<int>(Result::stopped), done = static_cast<int>(Result::done);
    // From the opcode on, past 66h.
    code += insn.prefixes;
    const uint32_t n = insn.length - insn.prefixes;
    uint32_t r = 0;
    if (op < 0x40 && (op & 7) == 5) {  // AX, an immediate
        if (n != 1 + Width) return kNotQuick;
        const uint32_t b = QuickLoad<Width>(code + 1);
        if (bus.at_boundary(start, insn.length)) return stopped;
        if (QuickArith<Width>(op >> 3, s.eflags, s.gpr[AX], b, r)) QuickSet<Width>(s.gpr[AX], r);
        return done;
    }
    // The ModRM operand is the destination but for 03, 0B, ...
    const bool to_register = op < 0x40 && (op & 2);
    const int kind = op < 0x40 ? op >> 3 : insn.reg();
    const uint32_t immediate = op == 0x81 ? Width : op == 0x83 ? 1 : 0;
    uint32_t b = 0;
    if (op == 0x81) b = QuickLoad<Width>(code + n - Width);
    else if (op == 0x83) b = static_cast<uint32_t>(int32_t{static_cast<int8_t>(code[n - 1])});
    else b = s.gpr[insn.reg()];
    if (insn.mod() == 3) {
        if (n != 2 + immediate) return kNotQuick;
        const int rm = insn.modrm & 7;
        if (bus.at_boundary(start, insn.length)) return stopped;
        const int dst = to_register ? insn.reg() : rm;
        const uint32_t a = to_register ? s.gpr[dst] : s.gpr[rm];
        const uint32_t other = to_register ? s.gpr[rm] : b;
        if (QuickArith<Width>(kind, s.eflags, a, other, r)) QuickSet<Width>(s.gpr[dst], r);
        return done;
    }
    uint32_t at = 0;
    uint8_t* m = QuickOperand(memory, s, insn, code, Width, immediate + insn.prefixes, at);
    if (!m) return kNotQuick;
    const uint32_t v = QuickLoad<Width>(m);
    if (bus.at_boundary(start, insn.length)) return stopped;
    if (to_register) {
        const int dst = insn.reg();
        if (QuickArith<Width>(kind, s.eflags, s.gpr[dst], v, r)) QuickSet<Width>(s.gpr[dst], r);
        return done;
    }
    if (QuickArith<Width>(kind, s.eflags, v, b, r)) {
        if constexpr (Width == 4) {
            std::memcpy(m, &r, sizeof r);
        } else {
            const auto h = static_cast<uint16_t>(r);
            std::memcpy(m, &h, sizeof h);
        }
        if (memory.noted[at / kPage]) bus.stored(at, Width);
    }
    return done;
}

// Those forms where nothing is unusual (no single step, the bytes in one
// page, a stack word inside its segment and one page, registers only)
// without the general machinery, each as that would execute it: every check
// and read first, then the boundary, then the changes. kNotQuick: nothing
// asked or changed, the general path takes it; else the Result.
[[gnu::noinline]] int QuickStep(const X86Interpreter::Memory& memory, X86Interpreter::Bus& bus, X86State& s,
                                const X86Instruction& insn, Quick form) {
    constexpr uint32_t kPage = X86Interpreter::kPageBytes;
    // With 66h, only PUSH, POP, MOV, CALL, RET and the ALU's: of a doubleword.
    const uint32_t width = insn.operand32 ? 4 : 2;
    if (insn.operand32 && form != Quick::push && form != Quick::pop && form != Quick::move && form != Quick::call &&
        form != Quick::ret && form != Quick::alu)
        return kNotQuick;
    // With 67h, only MOV.
    if (insn.address32 && form != Quick::move) return kNotQuick;
    const uint32_t length = insn.length;
    uint32_t next = s.eip + length;
    const uint32_t start = (uint32_t{s.sreg[CS]} << 4) + s.eip;
    if ((s.eflags & TF) || next > kSegmentEnd || start >= kLinearEnd || start % kPage + length > kPage)
        return kNotQuick;
    const uint8_t* page = memory.page[start / kPage];
    if (!page) return kNotQuick;
    const uint8_t op = insn.opcode;
    const auto set16 = [&s](int r, uint32_t v) { s.gpr[r] = (s.gpr[r] & 0xFFFF0000u) | (v & 0xFFFF); };
    // The stack's word (or doubleword) at SS:sp, where it lies in memory and one page.
    const auto stack = [&](uint32_t sp) -> uint8_t* {
        if (sp > kSegmentEnd - (width - 1)) return nullptr;
        const uint32_t at = (uint32_t{s.sreg[SS]} << 4) + sp;
        if (at >= kLinearEnd || at % kPage + width > kPage) return nullptr;
        uint8_t* p = memory.page[at / kPage];
        return p ? p + at % kPage : nullptr;
    };
    // The word (or doubleword) at b, which stack() gave.
    const auto pop_from = [width](const uint8_t* b) {
        if (width == 4) {
            uint32_t v = 0;
            std::memcpy(&v, b, sizeof v);
            return v;
        }
        uint16_t h = 0;
        std::memcpy(&h, b, sizeof h);
        return uint32_t{h};
    };
    // v pushed at b, which stack() gave for SS:sp; SP moved down to sp.
    const auto push_to = [&](uint8_t* b, uint32_t sp, uint32_t v) {
        if (width == 4) {
            std::memcpy(b, &v, sizeof v);
        } else {
            const auto h = static_cast<uint16_t>(v);
            std::memcpy(b, &h, sizeof h);
        }
        const uint32_t at = (uint32_t{s.sreg[SS]} << 4) + sp;
        if (memory.noted[at / kPage]) bus.stored(at, width);
        set16(SP, sp);
    };
    constexpr int kStopped = static_cast<int>(Result::stopped);
    switch (form) {
        case Quick::inc_dec: {  // CF kept
            if (bus.at_boundary(start, length)) return kStopped;
            const uint32_t a = s.gpr[op & 7] & 0xFFFF, r = (op < 0x48 ? a + 1 : a - 1) & 0xFFFF;
            const bool overflow = op < 0x48 ? r == 0x8000 : a == 0x8000;
            s.eflags = (s.eflags & ~(kArithmetic & ~CF)) | (overflow ? OF : 0) | ((a ^ 1 ^ r) & AF) | ResultFlags(r, 2);
            set16(op & 7, r);
            break;
        }
        case Quick::push: {  // PUSH SP pushes its value before the push
            const uint32_t sp = (s.gpr[SP] - width) & 0xFFFF;
            uint8_t* b = stack(sp);
            if (!b) return kNotQuick;
            const uint32_t v = s.gpr[op & 7];
            if (bus.at_boundary(start, length)) return kStopped;
            push_to(b, sp, v);
            break;
        }
        case Quick::pop: {  // POP SP keeps the value popped
            const uint32_t sp = s.gpr[SP] & 0xFFFF;
            const uint8_t* b = stack(sp);
            if (!b) return kNotQuick;
            const uint32_t v = pop_from(b);
            if (bus.at_boundary(start, length)) return kStopped;
            set16(SP, sp + width);
            if (width == 4) s.gpr[op & 7] = v;
            else set16(op & 7, v);
            break;
        }
        case Quick::jump: {
            if (length != 2) return kNotQuick;
            const auto displacement = static_cast<int8_t>(page[start % kPage + 1]);
            if (op == 0xEB || Condition(s.eflags, op & 0xF))
                next = (next + static_cast<uint32_t>(int32_t{displacement})) & 0xFFFF;
            if (bus.at_boundary(start, length)) return kStopped;
            break;
        }
        case Quick::alu: {
            const int r = width == 4 ? QuickAlu<4>(memory, bus, s, insn, start, page + start % kPage)
                                     : QuickAlu<2>(memory, bus, s, insn, start, page + start % kPage);
            if (r != static_cast<int>(Result::done)) return r;
            break;
        }
        case Quick::call: {  // with 66h, a target past FFFFh is the engine's
            if (length != insn.prefixes + 1 + width) return kNotQuick;
            const uint32_t sp = (s.gpr[SP] - width) & 0xFFFF;
            uint8_t* b = stack(sp);
            if (!b) return kNotQuick;
            uint32_t target = 0;
            if (width == 4) {
                std::memcpy(&target, page + start % kPage + 2, sizeof target);
                target += next;
                if (target > kSegmentEnd) return kNotQuick;
            } else {
                uint16_t displacement = 0;
                std::memcpy(&displacement, page + start % kPage + 1, sizeof displacement);
                target = (next + displacement) & 0xFFFF;
            }
            if (bus.at_boundary(start, length)) return kStopped;
            push_to(b, sp, next);
            next = target;
            break;
        }
        case Quick::ret: {  // with 66h, a return past FFFFh is the engine's
            const uint32_t sp = s.gpr[SP] & 0xFFFF;
            const uint8_t* b = stack(sp);
            if (!b) return kNotQuick;
            const uint32_t v = pop_from(b);
            if (v > kSegmentEnd) return kNotQuick;
            if (bus.at_boundary(start, length)) return kStopped;
            set16(SP, sp + width);
            next = v;
            break;
        }
        case Quick::move: {
            if (insn.mod() != 3) {
                const int r = QuickMove(memory, bus, s, insn, start, page + start % kPage);
                if (r != static_cast<int>(Result::done)) return r;
                break;
            }
            int to = insn.modrm & 7, from = insn.reg();
            if (op & 2) std::swap(to, from);
            if (bus.at_boundary(start, length)) return kStopped;
            if ((op & 1) && width == 4) {
                s.gpr[to] = s.gpr[from];
            } else if (op & 1) {
                set16(to, s.gpr[from]);
            } else {
                const uint32_t v = from < 4 ? s.gpr[from] & 0xFF : (s.gpr[from - 4] >> 8) & 0xFF;
                if (to < 4) s.gpr[to] = (s.gpr[to] & 0xFFFFFF00u) | v;
                else s.gpr[to - 4] = (s.gpr[to - 4] & 0xFFFF00FFu) | (v << 8);
            }
            break;
        }
        case Quick::move_immediate: {
            if (length != 3) return kNotQuick;
            uint16_t v = 0;
            std::memcpy(&v, page + start % kPage + 1, sizeof v);
            if (bus.at_boundary(start, length)) return kStopped;
            set16(op & 7, v);
            break;
        }
        case Quick::nop:
            if (bus.at_boundary(start, length)) return kStopped;
            break;
        default: return kNotQuick;
    }
    s.eip = next;
    return static_cast<int>(Result::done);
}

// REP STOSB and REP STOSW (F3, with 67h or not), an iteration a step as
// string_op() takes them, outside a shadow: the Result, or kNotQuick.
[[gnu::noinline]] int QuickStore(const X86Interpreter::Memory& memory, X86Interpreter::Bus& bus, X86State& s,
                                 const X86Instruction& insn) {
    constexpr uint32_t kPage = X86Interpreter::kPageBytes;
    const uint32_t length = insn.length, next = s.eip + length;
    const uint32_t start = (uint32_t{s.sreg[CS]} << 4) + s.eip;
    if ((s.eflags & TF) || next > kSegmentEnd || start >= kLinearEnd || start % kPage + length > kPage)
        return kNotQuick;
    const uint8_t* page = memory.page[start / kPage];
    if (!page) return kNotQuick;
    const uint8_t* code = page + start % kPage;
    bool rep = false;
    for (uint32_t i = 0; i < insn.prefixes; ++i) {
        if (code[i] == 0xF3) rep = true;
        else if (code[i] != 0x67) return kNotQuick;
    }
    if (!rep) return kNotQuick;
    const uint32_t mask = insn.address32 ? 0xFFFFFFFFu : 0xFFFFu;
    if ((s.gpr[CX] & mask) == 0) {
        if (bus.at_boundary(start, length)) return static_cast<int>(Result::stopped);
        s.eip = next;
        return static_cast<int>(Result::done);
    }
    const uint32_t width = insn.opcode & 1 ? 2 : 1;
    const uint32_t di = s.gpr[DI] & mask;
    if (!insn.address32 && di > kSegmentEnd - (width - 1)) return kNotQuick;
    const uint32_t at = (uint32_t{s.sreg[ES]} << 4) + di;
    if (at >= kLinearEnd || at % kPage + width > kPage) return kNotQuick;
    uint8_t* target = memory.page[at / kPage];
    if (!target) return kNotQuick;
    if (bus.at_boundary(start, length)) return static_cast<int>(Result::stopped);
    if (width == 2) {
        const auto v = static_cast<uint16_t>(s.gpr[AX]);
        std::memcpy(target + at % kPage, &v, sizeof v);
    } else {
        target[at % kPage] = static_cast<uint8_t>(s.gpr[AX]);
    }
    if (memory.noted[at / kPage]) bus.stored(at, width);
    const uint32_t step = (s.eflags & DF) ? 0u - width : width;
    s.gpr[DI] = (s.gpr[DI] & ~mask) | ((s.gpr[DI] + step) & mask);
    s.gpr[CX] = (s.gpr[CX] & ~mask) | ((s.gpr[CX] - 1) & mask);
    // EIP stays at the instruction until a visit finds the count run out.
    return static_cast<int>(Result::done);
}

// Any instruction, with the shadow's bookkeeping.
[[gnu::always_inline]] inline Result General(const X86Interpreter::Memory& memory, X86Interpreter::Bus& bus, X86State& state,
                                 const X86Instruction& insn, uint32_t& shadow, uint8_t& vector) {
    const uint32_t at = (uint32_t{state.sreg[1]} << 4) + state.eip;
    const bool shadowed = shadow != 0 && shadow == at + 1;
    Execution e(memory, bus, state, insn, shadowed);
    const Result r = e.run(state, vector);
    if ((shadow | uint32_t{e.shadows()}) == 0) [[likely]]
        return r;
    // A REP string instruction that began in the shadow stays in it until it ends.
    const uint32_t next = (uint32_t{state.sreg[1]} << 4) + state.eip;
    shadow = r == Result::done && (e.shadows() || (shadowed && next == at)) ? next + 1 : 0;
    return r;
}

}  // namespace

X86Interpreter::Result X86Interpreter::step(X86State& state, const X86Instruction& insn) {
    const Quick form = kQuickForm[insn.opcode];
    if (form != Quick::none && insn.prefixes == int{insn.operand32} + int{insn.address32} &&
        insn.map == X86Instruction::Map::one_byte && shadow_ == 0) {
        const int r = QuickStep(memory_, bus_, state, insn, form);
        if (r != kNotQuick) return static_cast<Result>(r);
    } else if ((insn.opcode & 0xFE) == 0xAA && !insn.operand32 && insn.map == X86Instruction::Map::one_byte &&
               shadow_ == 0 && !insn.too_long) {
        const int r = QuickStore(memory_, bus_, state, insn);
        if (r != kNotQuick) return static_cast<Result>(r);
    }
    return General(memory_, bus_, state, insn, shadow_, vector_);
}

}  // namespace sim
