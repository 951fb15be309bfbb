#include "tests/tvdos/x86_differential.h"

#include <unicorn/unicorn.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <utility>

#include "sim/x86_decode.h"

namespace tvtest {

namespace {

using sim::X86Instruction;
using sim::X86Interpreter;
using sim::X86State;

constexpr uint32_t kMemoryBytes = 0x100000;
constexpr uint32_t kAliasBase = 0x100000;
constexpr uint32_t kAliasBytes = 0x10000;
constexpr uint32_t kMappedEnd = kAliasBase + kAliasBytes;
constexpr uint32_t kPageBytes = X86Interpreter::kPageBytes;
// An address no real-mode CS:IP reaches: the run ends by its count.
constexpr uint64_t kUnreachable = 0x200000;
constexpr uint8_t kHlt = 0xF4;
// The longest instruction and the HLT after it.
constexpr uint32_t kCodeSlot = sim::kMaxInstructionBytes + 1;
// Where an instruction crosses a page, the engine fetches its bytes four
// at a time, from up to three before it to three past the HLT.
constexpr uint32_t kFetchedAhead = 3;
constexpr uint32_t kTrapFlag = 0x0100;
constexpr int kCs = 1;
// Past this many bytes a store told to the bus is no instruction's.
constexpr uint32_t kWidestStore = 0x10000;
constexpr size_t kShownBytes = 4;

constexpr int kGprs[8] = {UC_X86_REG_EAX, UC_X86_REG_ECX, UC_X86_REG_EDX, UC_X86_REG_EBX,
                          UC_X86_REG_ESP, UC_X86_REG_EBP, UC_X86_REG_ESI, UC_X86_REG_EDI};
constexpr int kSregs[6] = {UC_X86_REG_ES, UC_X86_REG_CS, UC_X86_REG_SS,
                           UC_X86_REG_DS, UC_X86_REG_FS, UC_X86_REG_GS};
constexpr const char* kGprNames[8] = {"eax", "ecx", "edx", "ebx", "esp", "ebp", "esi", "edi"};
constexpr const char* kSregNames[6] = {"es", "cs", "ss", "ds", "fs", "gs"};

// Each port answers a byte of its own, so that a read of the wrong port, or
// of a wide port's bytes in the wrong order, shows.
uint8_t PortAnswer(uint16_t port) { return static_cast<uint8_t>((port * 0x9Du) ^ (port >> 8) ^ 0x5A); }

// Many bytes hold the values that carry, overflow or give zero, so that
// memory operands meet them; the others are mixed.
uint8_t PatternByte(uint32_t linear) {
    static constexpr uint8_t kEdges[] = {0x00, 0x01, 0x7F, 0x80, 0xFF, 0xFE, 0x0F, 0xF0};
    uint32_t h = linear * 0x9E3779B1u;
    h ^= h >> 15;
    h *= 0x85EBCA77u;
    h ^= h >> 13;
    return (h & 0x100) ? kEdges[h & 7] : static_cast<uint8_t>(h >> 24);
}

uint32_t InMemory(uint32_t linear) { return linear % kMemoryBytes; }

struct FreeAligned {
    void operator()(uint8_t* p) const { std::free(p); }
};
using Buffer = std::unique_ptr<uint8_t, FreeAligned>;
Buffer PageAligned(size_t bytes) { return Buffer(static_cast<uint8_t*>(std::aligned_alloc(kPageBytes, bytes))); }

struct PortAccess {
    bool out = false;
    uint16_t port = 0;
    uint8_t value = 0;
    bool operator==(const PortAccess&) const = default;
};

// What one side did with the instruction.
struct Outcome {
    enum class Kind : uint8_t { done, interrupt, halt, memory_fault, refused, stopped, unsupported, failed };
    Kind kind = Kind::done;
    uint8_t vector = 0;
    X86State state;
    std::vector<PortAccess> ports;
    std::set<uint32_t> stored;  // linear addresses
    std::string note;           // what else went wrong
};

std::string KindName(const Outcome& o) {
    switch (o.kind) {
        case Outcome::Kind::done: return "done";
        case Outcome::Kind::interrupt: return "interrupt " + std::to_string(o.vector);
        case Outcome::Kind::halt: return "halt";
        case Outcome::Kind::memory_fault: return "memory fault";
        case Outcome::Kind::refused: return "invalid opcode";
        case Outcome::Kind::stopped: return "stopped";
        case Outcome::Kind::unsupported: return "unsupported";
        case Outcome::Kind::failed: return "engine failed";
    }
    return "?";
}

std::string Hex32(uint32_t v) {
    char text[16];
    std::snprintf(text, sizeof text, "%08x", v);
    return text;
}

std::string Ports(const std::vector<PortAccess>& ports) {
    std::string s = "[";
    for (const PortAccess& p : ports) {
        char text[24];
        std::snprintf(text, sizeof text, "%s%s %04x=%02x", s.size() > 1 ? ", " : "", p.out ? "out" : "in", p.port,
                      p.value);
        s += text;
    }
    return s + "]";
}

std::string Addresses(const std::set<uint32_t>& stored) {
    std::string s = "{";
    size_t shown = 0;
    for (uint32_t a : stored) {
        if (shown++ == kShownBytes * 2) {
            s += " ...";
            break;
        }
        char text[12];
        std::snprintf(text, sizeof text, "%s%05x", shown > 1 ? " " : "", a);
        s += text;
    }
    return s + "} (" + std::to_string(stored.size()) + ")";
}

void DiffState(const X86State& engine, const X86State& mine, std::string& out) {
    const auto field = [&](const char* name, uint32_t a, uint32_t b) {
        if (a != b) out += std::string("; ") + name + " " + Hex32(a) + " / " + Hex32(b);
    };
    for (int i = 0; i < 8; ++i) field(kGprNames[i], engine.gpr[i], mine.gpr[i]);
    field("eip", engine.eip, mine.eip);
    field("eflags", engine.eflags, mine.eflags);
    for (int i = 0; i < 6; ++i) field(kSregNames[i], engine.sreg[i], mine.sreg[i]);
}

}  // namespace

// The engine the interpreter stands in for, as the x86 core maps it; one
// instruction a run, from the same fresh processor each time.
struct X86Differential::Engine {
    uc_engine* uc = nullptr;
    uc_context* fresh = nullptr;
    Buffer memory = PageAligned(kMemoryBytes);
    // This run's instruction and the HLT after it (and the few bytes the
    // engine reads ahead): what it may fetch before the instruction has run.
    uint64_t first = 0, end = 0;
    bool began = false, refused_fetch = false, interrupted = false;
    uint8_t vector = 0;
    std::vector<PortAccess> ports;
    std::set<uint32_t> stored;

    ~Engine() {
        if (fresh) uc_context_free(fresh);
        if (uc) uc_close(uc);
    }

    bool open(std::string& error) {
        uc_err err = uc_open(UC_ARCH_X86, UC_MODE_16, &uc);
        // Not executable: every fetch comes to on_fetch, which lets the
        // engine translate this run's instruction and nothing after it, so
        // that no byte of the pattern is ever translated.
        constexpr uint32_t kData = UC_PROT_READ | UC_PROT_WRITE;
        if (err == UC_ERR_OK) err = uc_mem_map_ptr(uc, 0, kMemoryBytes, kData, memory.get());
        if (err == UC_ERR_OK) err = uc_mem_map_ptr(uc, kAliasBase, kAliasBytes, kData, memory.get());
        uc_hook h;
        const auto hook = [&](int type, auto callback, auto... insn) {
            if (err == UC_ERR_OK)
                err = uc_hook_add(uc, &h, type, reinterpret_cast<void*>(callback), this, 1, 0, insn...);
        };
        hook(UC_HOOK_CODE, on_code);
        hook(UC_HOOK_INTR, on_interrupt);
        hook(UC_HOOK_INSN, on_in, UC_X86_INS_IN);
        hook(UC_HOOK_INSN, on_out, UC_X86_INS_OUT);
        hook(UC_HOOK_MEM_WRITE, on_write);
        hook(UC_HOOK_MEM_FETCH_PROT, on_fetch);
        if (err == UC_ERR_OK) err = uc_context_alloc(uc, &fresh);
        if (err == UC_ERR_OK) err = uc_context_save(uc, fresh);
        if (err != UC_ERR_OK) error = std::string("the engine cannot start: ") + uc_strerror(err);
        return err == UC_ERR_OK;
    }

    void load(const X86State& s) {
        uc_context_restore(uc, fresh);
        for (int i = 0; i < 6; ++i) uc_reg_write(uc, kSregs[i], &s.sreg[i]);
        for (int i = 0; i < 8; ++i) uc_reg_write(uc, kGprs[i], &s.gpr[i]);
        uc_reg_write(uc, UC_X86_REG_EFLAGS, &s.eflags);
        uc_reg_write(uc, UC_X86_REG_EIP, &s.eip);
    }

    X86State read() const {
        X86State s;
        for (int i = 0; i < 6; ++i) uc_reg_read(uc, kSregs[i], &s.sreg[i]);
        for (int i = 0; i < 8; ++i) uc_reg_read(uc, kGprs[i], &s.gpr[i]);
        uc_reg_read(uc, UC_X86_REG_EFLAGS, &s.eflags);
        uc_reg_read(uc, UC_X86_REG_EIP, &s.eip);
        return s;
    }

    // Each iteration of a REP string instruction is an instruction to the
    // engine's count and code hook, as it is to the core: one a run.
    Outcome run(const X86State& s, uint32_t linear, const X86Instruction& insn) {
        load(s);
        uc_ctl_remove_cache(uc, linear, linear + kCodeSlot);
        first = linear;
        end = linear + insn.length + 1 + kFetchedAhead;
        began = refused_fetch = interrupted = false;
        ports.clear();
        stored.clear();
        const uc_err err = uc_emu_start(uc, linear, kUnreachable, 0, 1);
        Outcome o;
        o.state = read();
        o.ports = ports;
        o.stored = stored;
        o.vector = interrupted ? vector : 0;
        // A fetch refused or failing past the instruction is the next one's.
        const bool next_fetch =
            began && ((err == UC_ERR_FETCH_PROT && refused_fetch) || err == UC_ERR_FETCH_UNMAPPED);
        if (interrupted) {
            o.kind = Outcome::Kind::interrupt;
        } else if (err == UC_ERR_INSN_INVALID) {
            o.kind = Outcome::Kind::refused;
        } else if (err == UC_ERR_READ_UNMAPPED || err == UC_ERR_WRITE_UNMAPPED) {
            o.kind = Outcome::Kind::memory_fault;
        } else if (err == UC_ERR_OK || next_fetch) {
            const bool hlt = insn.map == X86Instruction::Map::one_byte && insn.opcode == kHlt;
            o.kind = hlt ? Outcome::Kind::halt : Outcome::Kind::done;
        } else {
            o.kind = Outcome::Kind::failed;
            o.note = uc_strerror(err);
        }
        return o;
    }

    static void on_code(uc_engine*, uint64_t address, uint32_t, void* self) {
        auto& e = *static_cast<Engine*>(self);
        if (address == e.first) e.began = true;
    }
    static void on_interrupt(uc_engine* uc, uint32_t number, void* self) {
        auto& e = *static_cast<Engine*>(self);
        e.interrupted = true;
        e.vector = static_cast<uint8_t>(number);
        uc_emu_stop(uc);
    }
    static uint32_t on_in(uc_engine*, uint32_t port, int size, void* self) {
        auto& e = *static_cast<Engine*>(self);
        uint32_t value = 0;
        for (int i = 0; i < size; ++i) {
            const auto p = static_cast<uint16_t>(port + i);
            e.ports.push_back({false, p, PortAnswer(p)});
            value |= uint32_t{PortAnswer(p)} << (8 * i);
        }
        return value;
    }
    static void on_out(uc_engine*, uint32_t port, int size, uint32_t value, void* self) {
        auto& e = *static_cast<Engine*>(self);
        for (int i = 0; i < size; ++i)
            e.ports.push_back({true, static_cast<uint16_t>(port + i), static_cast<uint8_t>(value >> (8 * i))});
    }
    // Called before the store, even one that then faults: only mapped bytes count.
    static void on_write(uc_engine*, uc_mem_type, uint64_t address, int size, int64_t, void* self) {
        auto& e = *static_cast<Engine*>(self);
        for (int i = 0; i < size; ++i)
            if (address + i < kMappedEnd) e.stored.insert(static_cast<uint32_t>(address + i));
    }
    static bool on_fetch(uc_engine*, uc_mem_type, uint64_t address, int size, int64_t, void* self) {
        auto& e = *static_cast<Engine*>(self);
        const bool inside = address + kFetchedAhead >= e.first && address + static_cast<uint64_t>(size) <= e.end;
        if (!inside) e.refused_fetch = true;
        return inside;
    }
};

// The interpreter over memory of its own, every page noted, with a bus
// that records what it is told. Its pages lie in host memory in the
// reverse order, so that an access that runs across a page must find the
// next page through the page table, as in a view whose pages are remapped.
struct X86Differential::Interpreter final : X86Interpreter::Bus {
    static constexpr uint32_t kHostPages = kMemoryBytes / kPageBytes;
    Buffer memory = PageAligned(kMemoryBytes);
    X86Interpreter::Memory layout;
    bool stop = false;
    std::vector<std::pair<uint32_t, uint32_t>> boundaries;
    std::vector<PortAccess> ports;
    std::set<uint32_t> stores;
    std::string note;

    Interpreter() {
        for (uint32_t page = 0; page < X86Interpreter::kPages; ++page) {
            layout.page[page] = memory.get() + (kHostPages - 1 - page % kHostPages) * kPageBytes;
            layout.noted[page] = true;
        }
    }

    uint8_t& at(uint32_t linear) { return layout.page[InMemory(linear) / kPageBytes][linear % kPageBytes]; }
    bool same_as(const uint8_t* bytes) const {
        for (uint32_t page = 0; page < kHostPages; ++page)
            if (std::memcmp(layout.page[page], bytes + page * kPageBytes, kPageBytes) != 0) return false;
        return true;
    }
    void fill(const uint8_t* bytes) {
        for (uint32_t page = 0; page < kHostPages; ++page)
            std::memcpy(layout.page[page], bytes + page * kPageBytes, kPageBytes);
    }

    bool at_boundary(uint32_t linear, uint32_t length) override {
        boundaries.emplace_back(linear, length);
        return stop;
    }
    uint8_t port_in(uint16_t port) override {
        ports.push_back({false, port, PortAnswer(port)});
        return PortAnswer(port);
    }
    void port_out(uint16_t port, uint8_t value) override { ports.push_back({true, port, value}); }
    void stored(uint32_t linear, uint32_t bytes) override {
        if (bytes > kWidestStore || linear >= kMappedEnd || bytes > kMappedEnd - linear) {
            note += "; told of a store of " + std::to_string(bytes) + " bytes at " + Hex32(linear);
            return;
        }
        for (uint32_t i = 0; i < bytes; ++i) stores.insert(linear + i);
    }

    Outcome run(const X86State& s, const X86Instruction& insn, bool stopping) {
        stop = stopping;
        boundaries.clear();
        ports.clear();
        stores.clear();
        note.clear();
        X86Interpreter interpreter(layout, *this);
        Outcome o;
        o.state = s;
        switch (interpreter.step(o.state, insn)) {
            case X86Interpreter::Result::done: o.kind = Outcome::Kind::done; break;
            case X86Interpreter::Result::stopped: o.kind = Outcome::Kind::stopped; break;
            case X86Interpreter::Result::unsupported: o.kind = Outcome::Kind::unsupported; break;
            case X86Interpreter::Result::interrupt: o.kind = Outcome::Kind::interrupt; break;
            case X86Interpreter::Result::halt: o.kind = Outcome::Kind::halt; break;
            case X86Interpreter::Result::memory_fault: o.kind = Outcome::Kind::memory_fault; break;
        }
        o.vector = o.kind == Outcome::Kind::interrupt ? interpreter.vector() : 0;
        o.ports = ports;
        o.stored = stores;
        o.note = note;
        return o;
    }
};

X86Differential::X86Differential(size_t full_check_every)
    : engine_(std::make_unique<Engine>()),
      interpreter_(std::make_unique<Interpreter>()),
      pattern_(kMemoryBytes),
      full_check_every_(std::max<size_t>(full_check_every, 1)) {
    for (uint32_t a = 0; a < kMemoryBytes; ++a) pattern_[a] = PatternByte(a);
    std::memcpy(engine_->memory.get(), pattern_.data(), kMemoryBytes);
    interpreter_->fill(pattern_.data());
    engine_->open(error_);
}

X86Differential::~X86Differential() = default;

namespace {

// The first few bytes where the two memories differ.
template <typename Mine>
std::string MemoryDifference(const uint8_t* engine, Mine& mine) {
    std::string s;
    size_t shown = 0;
    for (uint32_t a = 0; a < kMemoryBytes && shown < kShownBytes; ++a)
        if (engine[a] != mine.at(a)) {
            char text[40];
            std::snprintf(text, sizeof text, "%s%05x %02x / %02x", shown++ ? ", " : "", a, engine[a], mine.at(a));
            s += text;
        }
    return "; memory " + s;
}

// What an instruction that the interpreter left alone must not have done.
std::string ChangedAnyway(const X86State& before, const Outcome& mine, bool memory_same, bool asked_once) {
    std::string what = mine.note;
    DiffState(before, mine.state, what);
    if (!mine.ports.empty()) what += "; ports " + Ports(mine.ports);
    if (!mine.stored.empty()) what += "; stored " + Addresses(mine.stored);
    if (!memory_same) what += "; memory changed";
    if (!asked_once) what += "; at_boundary asked otherwise than the contract says";
    return what;
}

}  // namespace

X86Verdict X86Differential::run(const X86Case& c, bool stop) {
    X86Verdict verdict = run_one(c, stop, full_check_every_ == 1);
    if (full_check_every_ == 1) return verdict;
    batch_.push_back({c, stop});
    if (batch_.size() < full_check_every_) return verdict;
    X86Verdict late = finish();
    return verdict.kind != X86Verdict::Kind::differs && late.kind == X86Verdict::Kind::differs ? late : verdict;
}

// A store that neither side told of shows only in all of memory: the
// batch's cases again, one at a time, find the one that made it.
X86Verdict X86Differential::finish() {
    std::vector<std::pair<X86Case, bool>> batch;
    batch.swap(batch_);
    uint8_t* const engine = engine_->memory.get();
    if (interpreter_->same_as(engine)) return {};
    std::memcpy(engine, pattern_.data(), kMemoryBytes);
    interpreter_->fill(pattern_.data());
    for (const auto& [c, stop] : batch) {
        X86Verdict v = run_one(c, stop, true);
        if (v.kind == X86Verdict::Kind::differs) {
            v.culprit = c.code;
            v.what = DescribeX86Case(c) + " | " + v.what;
            return v;
        }
    }
    return {X86Verdict::Kind::differs, "memory changed by one of the last cases, not on a second run", {}};
}

bool X86Differential::same_memory(const std::set<uint32_t>& touched, bool full) const {
    const uint8_t* const engine = engine_->memory.get();
    if (full) return interpreter_->same_as(engine);
    return std::all_of(touched.begin(), touched.end(),
                       [&](uint32_t a) { return engine[InMemory(a)] == interpreter_->at(a); });
}

X86Verdict X86Differential::run_one(const X86Case& c, bool stop, bool full) {
    using Kind = X86Verdict::Kind;
    const uint32_t linear = (uint32_t{c.state.sreg[kCs]} << 4) + c.state.eip;
    if (!error_.empty() || c.state.eip > kX86CaseMaxIp || linear > kX86CaseMaxCodeLinear || c.code.empty() ||
        c.code.size() > sim::kMaxInstructionBytes || (c.state.eflags & kTrapFlag))
        return {Kind::refused, "no case", {}};
    uint8_t* const engine = engine_->memory.get();
    Interpreter& mine = *interpreter_;
    for (uint32_t i = 0; i < kCodeSlot; ++i) engine[linear + i] = i < c.code.size() ? c.code[i] : kHlt;
    const X86Instruction insn = sim::DecodeX86(engine + linear, kCodeSlot);
    engine[linear + insn.length] = kHlt;
    for (uint32_t i = 0; i < kCodeSlot; ++i) mine.at(linear + i) = engine[linear + i];

    X86Verdict verdict;
    const Outcome me = interpreter_->run(c.state, insn, stop);
    std::set<uint32_t> touched = me.stored;
    for (uint32_t i = 0; i < kCodeSlot; ++i) touched.insert(linear + i);
    bool memory_same = same_memory(touched, full);
    const auto& asked = interpreter_->boundaries;
    const bool asked_right = asked.size() == 1 && asked[0] == std::make_pair(linear, uint32_t{insn.length});
    const bool refused = insn.too_long || sim::InvalidOn386(insn);
    if (me.kind == Outcome::Kind::unsupported || me.kind == Outcome::Kind::stopped) {
        const bool stopped_right = me.kind == Outcome::Kind::unsupported ? asked.empty() : stop && asked_right;
        verdict.what = ChangedAnyway(c.state, me, memory_same, stopped_right);
        if (me.kind == Outcome::Kind::stopped && refused) verdict.what += "; stopped at what a 386 refuses";
        verdict.kind = !verdict.what.empty()                   ? Kind::differs
                       : refused                               ? Kind::refused
                       : me.kind == Outcome::Kind::unsupported ? Kind::unsupported
                                                               : Kind::same;
    } else if (refused) {
        verdict = {Kind::differs, "; a 386 refuses it, the interpreter: " + KindName(me), {}};
    } else {
        const Outcome theirs = engine_->run(c.state, linear, insn);
        touched.insert(theirs.stored.begin(), theirs.stored.end());
        memory_same = same_memory(touched, full);
        std::string& what = verdict.what;
        what = me.note + (theirs.note.empty() ? "" : "; engine: " + theirs.note);
        if (theirs.kind != me.kind || theirs.vector != me.vector) what += "; outcome differs";
        DiffState(theirs.state, me.state, what);
        if (theirs.ports != me.ports) what += "; ports " + Ports(theirs.ports) + " / " + Ports(me.ports);
        // Before a fault the engine may look at a store it does not make.
        if (theirs.stored != me.stored && theirs.kind != Outcome::Kind::memory_fault)
            what += "; stored " + Addresses(theirs.stored) + " / " + Addresses(me.stored);
        if (!memory_same) what += MemoryDifference(engine, mine);
        if (!asked_right) what += "; at_boundary asked " + std::to_string(asked.size()) + " times, or elsewhere";
        if (stop) what += "; not stopped at the boundary";
        if (!what.empty()) what = "engine " + KindName(theirs) + " / interpreter " + KindName(me) + what;
        verdict.kind = what.empty() ? Kind::same : Kind::differs;
    }
    if (verdict.what.rfind("; ", 0) == 0) verdict.what = verdict.what.substr(2);

    // Both memories back to the pattern.
    if (!memory_same) {
        std::memcpy(engine, pattern_.data(), kMemoryBytes);
        mine.fill(pattern_.data());
    } else {
        for (uint32_t a : touched) engine[InMemory(a)] = mine.at(a) = pattern_[InMemory(a)];
    }
    return verdict;
}

std::string DescribeX86Case(const X86Case& c) {
    std::string s;
    const sim::X86Instruction insn = sim::DecodeX86(c.code.data(), c.code.size());
    for (size_t i = 0; i < std::max<size_t>(insn.length, 1) && i < c.code.size(); ++i) {
        char text[4];
        std::snprintf(text, sizeof text, "%02x ", c.code[i]);
        s += text;
    }
    const X86State& st = c.state;
    char text[48];
    std::snprintf(text, sizeof text, "at %04x:%04x:", st.sreg[kCs], st.eip);
    s += text;
    for (int i = 0; i < 8; ++i) s += std::string(" ") + kGprNames[i] + "=" + Hex32(st.gpr[i]);
    s += " eflags=" + Hex32(st.eflags);
    for (int i = 0; i < 6; ++i)
        if (i != kCs) s += std::string(" ") + kSregNames[i] + "=" + Hex32(st.sreg[i]).substr(4);
    return s;
}

}  // namespace tvtest
