// X86Core on Unicorn 2 in 16-bit mode. The library runs the machine's
// memory in place; every instruction boundary, port access, software
// interrupt and invalid opcode comes back through a hook, and the engine
// stops at the boundary the processor asks for, before that instruction.
// On the 286 and 8086 models each instruction is screened at its boundary
// for the model's set, and a PUSHF's word made the model's.
//
// On the 386 model X86Interpreter executes the code first, over the same
// memory, with the registers in an X86State; translating a block costs as
// much as executing some thousand instructions, and most of a program's
// blocks run a few times. Where the program's path begins (a jump's target,
// a run's start) the interpreter counts executions; once there is hot, the
// engine runs from there, and refuses to translate a block whose start is
// still cold: the fetch that begins it fails, so that nothing of it runs,
// and the interpreter goes on there. An instruction that the interpreter
// leaves to the engine runs in the engine alone. The engine starts when it
// is first needed, so that a program that never gets hot never pays for it.
//
// Two things of Debian's Unicorn 2.0.1 must never reach the program's user:
// - Some encodings abort the whole process while the library translates
//   them ("tcg fatal error": FF D8, LOCK CMP, ...). The memory is mapped
//   without execute permission, so that every byte the library fetches to
//   translate comes to on_fetch first; there each instruction is decoded as
//   it begins, and one that a 386 refuses is refused before the library
//   sees more of it. An exit at its address then makes the library
//   translate and run everything before it, and stop there.
// - Translated code fills a buffer that is never given back (and whose
//   flush touches all of its gigabyte), so code that keeps changing itself
//   would grow the process without end. After kTranslationsPerEngine
//   instructions translated the engine is replaced by a fresh one with the
//   same processor state, which costs a little time and keeps memory bounded.
//
// With the memory not executable, Unicorn 2.1 no longer notices a store
// over code it has translated, and would run the old bytes. on_fetch keeps
// a copy of each byte it lets the engine translate; as each block begins,
// on_block compares the block's bytes with that copy, and on a difference
// drops the block and stops before it, so that the next run translates and
// screens the bytes as they now are. A write hook would do the same at the
// store, but would take every load and store off its fast path.
//
// Most boundaries are quiet ones (X86Core::Host::quiet) of an opcode that the
// host does not follow; whether an instruction's opcode is one is learnt as
// on_fetch decodes it, so that such a boundary costs only the host's time
// and place checks.
//
// The stores into the ranges watch_stores() names come back from the pages
// that hold them, which lose their write permission meanwhile: the engine
// hands each store into them to on_protected_write, and every other load
// and store keeps its fast path, which any write hook would take from all of
// them. A page that the engine has translated code from keeps its
// permission, so that a store there still reaches the engine's check for
// changed code; its ranges come back through a write hook bounded to each
// instead. Code translated while no store was hooked stores past any hook,
// so the first hook drops every translation.
#include <unicorn/unicorn.h>

#include <algorithm>
#include <bitset>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <vector>

#include "sim/x86_core.h"
#include "sim/x86_decode.h"
#include "sim/x86_interpreter.h"

namespace sim {

namespace {

constexpr uint32_t kAliasBase = 0x100000;
constexpr uint32_t kAliasBytes = 0x10000;
// The longest instruction the 286 and 8086 models look at to screen it.
constexpr size_t kScreenBytes = 8;
// An address no real-mode CS:IP reaches, so that a run ends only by our stops.
constexpr uint64_t kUnreachable = 0x200000;
// Some 200 bytes of host code an instruction: tens of megabytes an engine.
constexpr uint64_t kTranslationsPerEngine = 1u << 17;
constexpr uint32_t kPageBytes = 0x1000;
// Readable and writable, not executable: see on_fetch.
constexpr uint32_t kData = UC_PROT_READ | UC_PROT_WRITE;
constexpr uint32_t kLinearEnd = kAliasBase + kAliasBytes;
constexpr size_t kPages = kLinearEnd / kPageBytes;
static_assert(kPages == X86Interpreter::kPages && kPageBytes == X86Interpreter::kPageBytes);
constexpr uint8_t kHlt = 0xF4;
constexpr uint8_t kInFromDx = 0xEC, kInWordFromDx = 0xED, kDecRegister = 0x48, kGroup5 = 0xFF, kGroup1Imm8 = 0x83;
constexpr uint8_t kJnzShort = 0x75, kLoop = 0xE2;
constexpr int kGroup5Dec = 1, kGroup1Sub = 5;
constexpr int kAccumulator = 0, kCountRegister = 1, kDataRegister = 2, kStackPointer = 4;
constexpr uint32_t kTrapFlag = 0x0100;
constexpr uint32_t kBreakpointsEnabled = 0xFF;  // DR7's L0-G3
constexpr uint16_t kNoMoreCounts = 0xFFFF;
// Entering and leaving the engine costs about as much as interpreting this
// many instructions.
constexpr uint64_t kWorthwhileRun = 64;
constexpr int kCodeSegment = 1;  // X86State::sreg's CS
constexpr uint32_t kLowHalf = 0xFFFF;
constexpr uint64_t kSegmentEnd = 0x10000;
// The general registers by their encoding, 16 and 32 bits wide.
constexpr int kRegisters16[] = {UC_X86_REG_AX, UC_X86_REG_CX, UC_X86_REG_DX, UC_X86_REG_BX,
                                UC_X86_REG_SP, UC_X86_REG_BP, UC_X86_REG_SI, UC_X86_REG_DI};
constexpr int kRegisters32[] = {UC_X86_REG_EAX, UC_X86_REG_ECX, UC_X86_REG_EDX, UC_X86_REG_EBX,
                                UC_X86_REG_ESP, UC_X86_REG_EBP, UC_X86_REG_ESI, UC_X86_REG_EDI};

// A delay loop's shape after its IN from DX: the register that counts down
// and how, and where the loop ends.
struct CountDown {
    int reg = -1;       // by its encoding
    bool wide = false;  // all 32 bits
    uint64_t back = 0;  // the instruction that jumps back
    uint64_t end = 0;
    uint8_t instructions = 0;
};

// Only the prefixes that set the operand or address size, each once.
bool OnlySizePrefixes(const X86Instruction& insn) {
    return !insn.lock && insn.map == X86Instruction::Map::one_byte &&
           insn.prefixes == int{insn.operand32} + int{insn.address32};
}

// memcmp() == 0 for the few bytes of a block, without a call.
inline bool SameBytes(const uint8_t* a, const uint8_t* b, size_t n) {
    constexpr size_t kWord = sizeof(uint64_t);
    uint64_t x = 0, y = 0;
    if (n < kWord) {
        for (size_t i = 0; i < n; ++i)
            if (a[i] != b[i]) return false;
        return true;
    }
    // Whole words, the last one ending at the end.
    for (size_t i = 0;; i += kWord) {
        if (i + kWord > n) i = n - kWord;
        std::memcpy(&x, a + i, kWord);
        std::memcpy(&y, b + i, kWord);
        if (x != y) return false;
        if (i + kWord == n) return true;
    }
}

// Zero-filled storage from calloc: a large block comes as pages that the
// system maps only when they are first written, so that what a run never
// touches costs no page fault.
template <typename T>
class ZeroedArray {
public:
    ZeroedArray() = default;
    explicit ZeroedArray(size_t n) : items_(static_cast<T*>(std::calloc(n, sizeof(T)))) {}
    explicit operator bool() const { return items_ != nullptr; }
    T& operator[](size_t i) { return items_.get()[i]; }
    const T& operator[](size_t i) const { return items_.get()[i]; }
    T* data() { return items_.get(); }

private:
    struct Free {
        void operator()(T* p) const { std::free(p); }
    };
    std::unique_ptr<T, Free> items_;
};

// One bit for each linear address the engine runs.
class AddressBits {
public:
    bool allocate() {
        words_ = ZeroedArray<uint64_t>(kLinearEnd / kWordBits);
        return static_cast<bool>(words_);
    }
    bool test(uint64_t at) const { return (words_[at / kWordBits] >> (at % kWordBits)) & 1; }
    void set(uint64_t at, bool on) {
        const uint64_t bit = uint64_t{1} << (at % kWordBits);
        if (on) words_[at / kWordBits] |= bit;
        else words_[at / kWordBits] &= ~bit;
    }

private:
    static constexpr size_t kWordBits = 64;
    ZeroedArray<uint64_t> words_;
};

// The linear page that shows the same memory: the first 64 KB and their
// alias above 1 MB.
constexpr uint32_t AliasPage(uint32_t page) {
    constexpr uint32_t kAliasPage = kAliasBase / kPageBytes, kAliasPages = kAliasBytes / kPageBytes;
    if (page < kAliasPages) return page + kAliasPage;
    if (page >= kAliasPage) return page - kAliasPage;
    return page;
}

// The string instructions, which a REP prefix repeats in place.
bool IsString(const X86Instruction& insn) {
    constexpr uint8_t kIns = 0x6C, kOuts = 0x6F, kMovs = 0xA4, kCmps = 0xA7, kStos = 0xAA, kScas = 0xAF;
    const uint8_t op = insn.opcode;
    return insn.map == X86Instruction::Map::one_byte &&
           ((op >= kIns && op <= kOuts) || (op >= kMovs && op <= kCmps) || (op >= kStos && op <= kScas));
}

// Jcc, LOOP and JCXZ: the engine begins a block after them, taken or not.
bool IsConditionalBranch(const X86Instruction& insn) {
    constexpr uint8_t kJo = 0x70, kJg = 0x7F, kLoopne = 0xE0, kJcxz = 0xE3, kJoNear = 0x80, kJgNear = 0x8F;
    const uint8_t op = insn.opcode;
    if (insn.map == X86Instruction::Map::two_byte) return op >= kJoNear && op <= kJgNear;
    return insn.map == X86Instruction::Map::one_byte && ((op >= kJo && op <= kJg) || (op >= kLoopne && op <= kJcxz));
}

class UnicornCore final : public X86Core, private X86Interpreter::Bus {
public:
    UnicornCore(Host& host, const MemoryView& view, CpuModel model, uint64_t cold_runs)
        : host_(host),
          view_(view),
          model_(model),
          cold_runs_(cold_runs),
          engine_only_(cold_runs == kTranslateAll || model != CpuModel::i386),
          in_engine_(engine_only_) {}
    ~UnicornCore() override { close_engine(); }
    UnicornCore(const UnicornCore&) = delete;
    UnicornCore& operator=(const UnicornCore&) = delete;

    bool open(std::string& error);

    Stop run(uint64_t count) override;
    uint8_t vector() const override { return vector_; }
    uint64_t executed() const override { return executed_; }
    X86Registers registers() const override;
    uint16_t code_segment() const override { return in_engine_ ? read16(UC_X86_REG_CS) : state_.sreg[kCodeSegment]; }
    uint32_t instruction_pointer() const override {
        if (!in_engine_) return state_.eip;
        uint32_t v = 0;
        uc_reg_read(uc_, UC_X86_REG_EIP, &v);
        return v;
    }
    uint32_t control_register0() const override {
        if (!in_engine_) return cr0_;
        uint32_t v = 0;
        uc_reg_read(uc_, UC_X86_REG_CR0, &v);
        return v;
    }
    void set_registers(const X86Registers& r) override;
    uint16_t flags() const override {
        return in_engine_ ? read16(UC_X86_REG_FLAGS) : static_cast<uint16_t>(state_.eflags);
    }
    void set_flags(uint16_t flags) override;
    void invalidate(uint32_t linear, uint32_t bytes) override;
    void watch_stores(const std::vector<Range>& ranges) override;

private:
    // What the interpreter hands on: a stop, an instruction that it leaves
    // to the engine, or hot code.
    enum class Handoff : uint8_t { stop, one, hot };
    // Which blocks the engine refuses to translate in a run.
    enum class Refuse : uint8_t { none, cold, all_but_the_first };

    // ---- the interpreter's side ------------------------------------------
    bool interpreting() const {
        return !engine_only_ && (state_.eflags & kTrapFlag) == 0 && (dr7_ & kBreakpointsEnabled) == 0;
    }
    bool hot(uint32_t linear) const { return counts_[linear] >= cold_runs_; }
    Handoff interpret(Stop& stop);
    Handoff leave_to_engine(uint32_t linear, const X86Instruction& insn, Stop& stop);
    bool fetch(uint32_t linear, X86Instruction& insn);
    void interpreted_read_loop(uint32_t in, const X86Instruction& insn);
    bool run_one(Stop& stop);
    std::optional<Stop> run_hot();
    std::optional<Stop> run_engine(Refuse refuse);
    std::optional<Stop> run_started_engine();
    void push_state();
    void pull_state();
    void note_pages();
    void note_code_page(uint32_t page);
    bool fetched_any(uint64_t begin, uint64_t end) const;
    // X86Interpreter::Bus
    bool at_boundary(uint32_t linear, uint32_t length) override;
    uint8_t port_in(uint16_t port) override { return host_.port_in(port); }
    void port_out(uint16_t port, uint8_t value) override { host_.port_out(port, value); }
    void stored(uint32_t linear, uint32_t bytes) override;

    enum class Pending : uint8_t {
        none,
        count,
        boundary,
        interrupt,
        memory_fault,
        renew,
        rewatch,
        not_on_model,
        changed_code
    };

    uint16_t read16(int reg) const {
        uint16_t v = 0;
        uc_reg_read(uc_, reg, &v);
        return v;
    }
    void write16(int reg, uint16_t v) { uc_reg_write(uc_, reg, &v); }

    void stop(Pending why) {
        pending_ = why;
        uc_emu_stop(uc_);
    }

    bool start_engine(std::string& error);
    void close_engine();
    bool renew();
    void set_exits();
    void hook_stores(bool fresh_engine);
    bool protect_pages();
    void unprotect_pages();
    bool in_protected_page(uint64_t address) const {
        return std::any_of(protected_.begin(), protected_.end(),
                           [&](const Range& r) { return address >= r.first && address < r.end; });
    }
    uint64_t linear_ip() const;
    // The byte that the engine fetches at a linear address.
    uint8_t byte_at(uint64_t linear) const;
    X86Instruction decode_at(uint64_t linear) const;
    // The opcode after any prefixes, of an instruction in the first megabyte.
    uint8_t opcode_at(uint32_t linear) const {
        uint32_t at = 0;
        uint8_t op = *view_.host(linear);
        while (x86_detail::IsPrefix(op) && at + 1 < kMaxInstructionBytes) op = *view_.host(linear + ++at);
        return op;
    }
    void drop_translations(uint64_t begin, uint64_t end);
    std::optional<CountDown> count_down_after(uint64_t in, const X86Instruction& insn) const;
    std::optional<CountDown> delay_loop_at(uint64_t in, const X86Instruction& insn, int size) const;
    std::optional<uint32_t> pass_delay_loop(uint64_t in, uint16_t port, int size, const CountDown& loop,
                                            uint32_t counter);
    void repeat_read_loop(uint16_t port, int size);
    bool refuses_block_at(uint64_t address) const;
    std::optional<Stop> at_refused_exit();

    static void on_code(uc_engine*, uint64_t address, uint32_t size, void* self);
    static void on_block(uc_engine*, uint64_t address, uint32_t size, void* self);
    bool translated_as_is(uint64_t address, uint32_t size) const;
    void copy_block(uint64_t address, uint32_t size);
    void copy_fetched(uint64_t address, uint64_t end);
    void at_code(uint64_t address, uint32_t size);
    void learn_opcode(uint64_t address, uint32_t length);
    bool looked_at(uint64_t address, bool& pushf);
    void update_look() { look_ = translated_ >= kTranslationsPerEngine || rewatch_ || model_ != CpuModel::i386; }
    void fix_pushed_flags();
    bool screen(uint64_t address, bool& pushf);
    static void on_interrupt(uc_engine*, uint32_t number, void* self);
    static uint32_t on_in(uc_engine*, uint32_t port, int size, void* self);
    static void on_out(uc_engine*, uint32_t port, int size, uint32_t value, void* self);
    static bool on_invalid(uc_engine*, void* self);
    static bool on_unmapped(uc_engine*, uc_mem_type, uint64_t, int, int64_t, void* self);
    static bool on_fetch(uc_engine*, uc_mem_type, uint64_t address, int size, int64_t, void* self);
    static void on_write(uc_engine*, uc_mem_type, uint64_t address, int size, int64_t, void* self);
    static bool on_protected_write(uc_engine*, uc_mem_type, uint64_t address, int size, int64_t value, void* self);

    Host& host_;
    const MemoryView view_;
    const CpuModel model_;
    const uint64_t cold_runs_;
    // The engine runs every instruction: another model, every block
    // translated, or a processor that has been out of real mode.
    bool engine_only_;
    // The engine holds the registers (in a run, or for good); else state_.
    bool in_engine_;
    X86State state_;
    bool engine_stale_ = true;  // state_ changed since the engine last had it
    uint32_t cr0_ = 0, dr7_ = 0;
    X86Interpreter::Memory memory_;
    X86Interpreter interpreter_{memory_, *this};
    // Executions of each place where the path began, up to kNoMoreCounts.
    ZeroedArray<uint16_t> counts_;
    // The instructions last decoded, by their linear address (place: it + 1;
    // 0, none), with the bytes they were decoded from.
    struct Decoded {
        static constexpr size_t kBytes = 16;
        uint32_t place;
        uint8_t bytes[kBytes];
        X86Instruction insn;
    };
    static constexpr size_t kDecodedPlaces = 4096;
    ZeroedArray<Decoded> decoded_;
    uint8_t opcode_ = 0;  // of the instruction the interpreter executes, as Host::quiet.followed has it
    Stop stopped_ = Stop::count;
    Refuse refuse_ = Refuse::none;
    uint64_t start_ = 0;           // where the engine's run began
    bool block_begins_ = false;    // the next fetch begins a block
    std::optional<uint64_t> cold_;  // the block start it refused in the last run
    uc_engine* uc_ = nullptr;
    bool pushf_done_ = false;  // the instruction just executed was PUSHF
    Pending pending_ = Pending::none;
    bool invalid_ = false;
    bool fetch_fault_ = false;
    uint8_t vector_ = 0;
    uint64_t executed_ = 0;
    uint64_t left_ = 0;
    uint64_t boundary_ = 0;  // the linear address of the last boundary

    // What the engine fetches while it translates, as the screen follows it.
    uint64_t fetch_end_ = 0;
    uint64_t instruction_end_ = 0;
    std::optional<uint64_t> refused_;      // refused in the last run
    std::vector<uint64_t> refused_exits_;  // where the engine stops before a refused one
    uint64_t translated_ = 0;
    std::bitset<kPages> code_pages_;  // pages it has translated code from
    // The instructions, by the address they begin at, last decoded with an
    // opcode that the host does not follow; clear inside any instruction.
    AddressBits unfollowed_;
    // Each byte as the engine last fetched it to translate, by its linear
    // address; and which of them it has fetched since the engine started.
    ZeroedArray<uint8_t> fetched_bytes_;
    AddressBits fetched_;
    // Translated code that a later fetch found changed: dropped before the
    // next block runs.
    std::vector<Range> stale_;
    // The block the run stopped before for changed bytes: translated afresh
    // when it next begins, from bytes that may not all come to on_fetch.
    bool redone_ = false;

    std::vector<Range> watched_;        // the stores told to the host
    std::vector<uc_hook> write_hooks_;  // the engine's hooks on them
    std::vector<Range> protected_;      // or the whole pages that hold them, without write permission
    bool in_run_ = false;
    bool rewatch_ = false;  // watched_ changed in a run: hooked at the next boundary
    bool look_ = true;      // a boundary needs looked_at() (update_look)
};

bool UnicornCore::start_engine(std::string& error) {
    if (!fetched_bytes_) fetched_bytes_ = ZeroedArray<uint8_t>(kLinearEnd);
    if (!fetched_bytes_ || !unfollowed_.allocate() || !fetched_.allocate()) {
        error = "the x86 core cannot start: no memory for it";
        return false;
    }
    uc_err err = uc_open(UC_ARCH_X86, UC_MODE_16, &uc_);
    for (const MemoryView::Run& run : view_.runs()) {
        if (err == UC_ERR_OK) err = uc_mem_map_ptr(uc_, run.linear, run.bytes, kData, run.host);
        if (err == UC_ERR_OK && run.linear < kAliasBytes) {
            const uint32_t bytes = std::min(run.bytes, kAliasBytes - run.linear);
            err = uc_mem_map_ptr(uc_, kAliasBase + run.linear, bytes, kData, run.host);
        }
    }
    uc_hook hook;
    if (err == UC_ERR_OK) err = uc_hook_add(uc_, &hook, UC_HOOK_CODE, reinterpret_cast<void*>(on_code), this, 1, 0);
    if (err == UC_ERR_OK) err = uc_hook_add(uc_, &hook, UC_HOOK_BLOCK, reinterpret_cast<void*>(on_block), this, 1, 0);
    if (err == UC_ERR_OK)
        err = uc_hook_add(uc_, &hook, UC_HOOK_INTR, reinterpret_cast<void*>(on_interrupt), this, 1, 0);
    if (err == UC_ERR_OK)
        err = uc_hook_add(uc_, &hook, UC_HOOK_INSN, reinterpret_cast<void*>(on_in), this, 1, 0, UC_X86_INS_IN);
    if (err == UC_ERR_OK)
        err = uc_hook_add(uc_, &hook, UC_HOOK_INSN, reinterpret_cast<void*>(on_out), this, 1, 0, UC_X86_INS_OUT);
    if (err == UC_ERR_OK)
        err = uc_hook_add(uc_, &hook, UC_HOOK_INSN_INVALID, reinterpret_cast<void*>(on_invalid), this, 1, 0);
    if (err == UC_ERR_OK)
        err = uc_hook_add(uc_, &hook, UC_HOOK_MEM_UNMAPPED, reinterpret_cast<void*>(on_unmapped), this, 1, 0);
    if (err == UC_ERR_OK)
        err = uc_hook_add(uc_, &hook, UC_HOOK_MEM_FETCH_PROT, reinterpret_cast<void*>(on_fetch), this, 1, 0);
    if (err == UC_ERR_OK)
        err = uc_hook_add(uc_, &hook, UC_HOOK_MEM_WRITE_PROT, reinterpret_cast<void*>(on_protected_write), this, 1, 0);
    if (err == UC_ERR_OK) err = uc_ctl_exits_enable(uc_);
    write_hooks_.clear();
    protected_.clear();
    code_pages_.reset();
    note_pages();
    stale_.clear();
    redone_ = false;
    if (err == UC_ERR_OK) hook_stores(true);
    translated_ = 0;
    update_look();
    fetch_end_ = instruction_end_ = 0;
    if (err == UC_ERR_OK) set_exits();
    if (err != UC_ERR_OK) {
        error = std::string("the x86 core cannot start: ") + uc_strerror(err);
        return false;
    }
    return true;
}

void UnicornCore::close_engine() {
    if (uc_) uc_close(uc_);
    uc_ = nullptr;
}

// The same processor in a fresh engine: every register, flag, segment and
// the FPU's state go across; the translations stay behind.
bool UnicornCore::renew() {
    uc_context* context = nullptr;
    if (uc_context_alloc(uc_, &context) != UC_ERR_OK) return false;
    const bool saved = uc_context_save(uc_, context) == UC_ERR_OK;
    close_engine();
    std::string error;
    const bool started = saved && start_engine(error);
    const bool restored = started && uc_context_restore(uc_, context) == UC_ERR_OK;
    uc_context_free(context);
    return restored;
}

void UnicornCore::set_exits() {
    std::vector<uint64_t> exits = refused_exits_;
    exits.push_back(kUnreachable);
    uc_ctl_set_exits(uc_, exits.data(), exits.size());
}

void UnicornCore::hook_stores(bool fresh_engine) {
    rewatch_ = false;
    update_look();
    const bool hooked = !write_hooks_.empty();
    for (uc_hook hook : write_hooks_) uc_hook_del(uc_, hook);
    write_hooks_.clear();
    unprotect_pages();
    if (protect_pages()) return;
    for (const Range& range : watched_) {
        uc_hook hook;
        if (range.first < range.end && uc_hook_add(uc_, &hook, UC_HOOK_MEM_WRITE, reinterpret_cast<void*>(on_write),
                                                   this, range.first, uint64_t{range.end} - 1) == UC_ERR_OK)
            write_hooks_.push_back(hook);
    }
    if (!fresh_engine && !hooked && !write_hooks_.empty()) uc_ctl_remove_cache(uc_, 0, kAliasBase + kAliasBytes);
}

// The watched ranges' pages, whole, lose their write permission: false,
// and none lost it, where one holds translated code or the engine refuses.
bool UnicornCore::protect_pages() {
    std::vector<Range> pages;
    for (const Range& range : watched_) {
        if (range.first >= range.end) continue;
        const Range whole{range.first / kPageBytes * kPageBytes,
                          (range.end + kPageBytes - 1) / kPageBytes * kPageBytes};
        if (!pages.empty() && pages.back().end >= whole.first) pages.back().end = std::max(pages.back().end, whole.end);
        else pages.push_back(whole);
    }
    for (const Range& range : pages)
        for (uint32_t page = range.first / kPageBytes; page < range.end / kPageBytes; ++page)
            if (page >= kPages || code_pages_.test(page)) return false;
    for (const Range& range : pages) {
        if (uc_mem_protect(uc_, range.first, range.end - range.first, UC_PROT_READ) != UC_ERR_OK) {
            unprotect_pages();
            return false;
        }
        protected_.push_back(range);
    }
    return true;
}

void UnicornCore::unprotect_pages() {
    for (const Range& range : protected_) uc_mem_protect(uc_, range.first, range.end - range.first, kData);
    protected_.clear();
}

// The engine leaves out a store's bytes that lie in protected pages, even
// once handled here; it stores the others itself.
bool UnicornCore::on_protected_write(uc_engine*, uc_mem_type, uint64_t address, int size, int64_t value, void* self) {
    auto& core = *static_cast<UnicornCore*>(self);
    const auto bytes = static_cast<uint32_t>(size);
    const auto word = static_cast<uint64_t>(value);
    for (uint32_t i = 0; i < bytes && i < sizeof word; ++i)
        if (core.in_protected_page(address + i))
            *core.view_.host(static_cast<uint32_t>(address + i)) = static_cast<uint8_t>(word >> (8 * i));
    core.host_.stored(static_cast<uint32_t>(address), bytes);
    return true;
}

// Hooks change between runs of the engine: in a run, at the next boundary.
void UnicornCore::watch_stores(const std::vector<Range>& ranges) {
    if (ranges == watched_) return;
    watched_ = ranges;
    note_pages();
    if (!uc_) return;  // hooked as the engine starts
    if (in_run_) {
        rewatch_ = true;
        look_ = true;
    } else {
        hook_stores(false);
    }
}

void UnicornCore::on_write(uc_engine*, uc_mem_type, uint64_t address, int size, int64_t, void* self) {
    static_cast<UnicornCore*>(self)->host_.stored(static_cast<uint32_t>(address), static_cast<uint32_t>(size));
}

uint64_t UnicornCore::linear_ip() const {
    uint32_t eip = 0;
    uc_reg_read(uc_, UC_X86_REG_EIP, &eip);
    return (uint64_t{read16(UC_X86_REG_CS)} << 4) + eip;
}

uint8_t UnicornCore::byte_at(uint64_t linear) const {
    // The view wraps at 1 MB, as the alias above it does.
    if (linear < kAliasBase + kAliasBytes) return *view_.host(static_cast<uint32_t>(linear));
    return 0;  // unmapped: the engine's fetch faults there
}

X86Instruction UnicornCore::decode_at(uint64_t linear) const {
    return DecodeX86([&](size_t i) { return byte_at(linear + i); });
}

// The common boundary here, in as few steps as it takes; at_code() has
// every other.
void UnicornCore::on_code(uc_engine*, uint64_t address, uint32_t size, void* self) {
    auto& core = *static_cast<UnicornCore*>(self);
    Host::QuietBoundaries& quiet = core.host_.quiet;
    const auto linear = static_cast<uint32_t>(address);
    if (core.pending_ == Pending::none && !core.look_ && core.left_ != 0 && address < kLinearEnd &&
        core.unfollowed_.test(address) && quiet.passes(linear, size)) [[likely]] {
        core.boundary_ = address;
        quiet.pass(linear);
        --core.left_;
        ++core.executed_;
        core.pushf_done_ = false;
        return;
    }
    core.at_code(address, size);
}

[[gnu::noinline]] void UnicornCore::at_code(uint64_t address, uint32_t size) {
    if (pending_ != Pending::none) return;
    boundary_ = address;
    bool pushf = false;
    if (look_ && !looked_at(address, pushf)) [[unlikely]]
        return;
    if (left_ == 0) [[unlikely]] {
        stop(Pending::count);
        return;
    }
    const auto linear = static_cast<uint32_t>(address);
    Host::QuietBoundaries& quiet = host_.quiet;
    if (quiet.passes(linear, size) && !quiet.followed[opcode_at(linear)]) {
        quiet.pass(linear);
    } else if (host_.at_boundary(linear, size)) {
        stop(Pending::boundary);
        return;
    }
    --left_;
    ++executed_;
    pushf_done_ = pushf;
}

// What only some boundaries need: a fresh engine, new store hooks, the
// model's screen. False when the run stops here.
bool UnicornCore::looked_at(uint64_t address, bool& pushf) {
    if (translated_ >= kTranslationsPerEngine) {
        stop(Pending::renew);
        return false;
    }
    if (rewatch_) {
        stop(Pending::rewatch);
        return false;
    }
    if (model_ != CpuModel::i386) {
        fix_pushed_flags();
        if (!screen(address, pushf)) {
            stop(Pending::not_on_model);
            return false;
        }
    }
    return true;
}

// The 286 and 8086 models: the word that the PUSHF just executed stored,
// as that processor has it.
void UnicornCore::fix_pushed_flags() {
    if (!pushf_done_) return;
    pushf_done_ = false;
    const uint64_t top = (uint64_t{read16(UC_X86_REG_SS)} << 4) + read16(UC_X86_REG_SP);
    uint16_t word = 0;
    if (uc_mem_read(uc_, top, &word, sizeof word) != UC_ERR_OK) return;
    word = PushedFlags(model_, word);
    uc_mem_write(uc_, top, &word, sizeof word);
}

// No instruction that the model does not have; pushf tells whether it is PUSHF.
bool UnicornCore::screen(uint64_t address, bool& pushf) {
    uint8_t code[kScreenBytes] = {};
    size_t length = kScreenBytes;
    while (length > 0 && uc_mem_read(uc_, address, code, length) != UC_ERR_OK) --length;
    if (!RunsOn(model_, code, length)) return false;
    pushf = IsPushf(code, length);
    return true;
}

// Each fetch that does not continue the instruction being translated
// begins one: a new block (the fetch does not follow the last one), or the
// next instruction of the block.
bool UnicornCore::on_fetch(uc_engine*, uc_mem_type, uint64_t address, int size, int64_t, void* self) {
    auto& core = *static_cast<UnicornCore*>(self);
    if (core.block_begins_) {
        core.block_begins_ = false;
        if (core.refuses_block_at(address)) {
            core.cold_ = address;
            core.fetch_end_ = core.instruction_end_ = 0;
            return false;
        }
    }
    if (address != core.fetch_end_ || address >= core.instruction_end_) {
        const X86Instruction insn = core.decode_at(address);
        if (InvalidOn386(insn)) {
            core.refused_ = address;
            core.fetch_end_ = core.instruction_end_ = 0;
            return false;
        }
        core.instruction_end_ = address + insn.length;
        core.learn_opcode(address, insn.length);
        if (++core.translated_ >= kTranslationsPerEngine) core.look_ = true;
        if (address / kPageBytes < kPages) core.note_code_page(static_cast<uint32_t>(address / kPageBytes));
        // Before the block runs, its stores go back to a hook.
        if (core.in_protected_page(address)) {
            core.rewatch_ = true;
            core.look_ = true;
        }
    }
    core.fetch_end_ = address + static_cast<uint64_t>(size);
    core.copy_fetched(address, core.fetch_end_);
    return true;
}

// A fetched byte that differs from its last fetch was changed under a
// translation that may still be in use, which may begin elsewhere.
void UnicornCore::copy_fetched(uint64_t address, uint64_t end) {
    for (uint64_t at = address; at < std::min<uint64_t>(end, kLinearEnd); ++at) {
        const uint8_t now = byte_at(at);
        if (fetched_.test(at) && fetched_bytes_[at] != now) {
            if (!stale_.empty() && stale_.back().end == at)
                stale_.back().end = static_cast<uint32_t>(at + 1);
            else
                stale_.push_back({static_cast<uint32_t>(at), static_cast<uint32_t>(at + 1)});
        }
        fetched_bytes_[at] = now;
        fetched_.set(at, true);
    }
}

// A block whose bytes changed since the engine translated them: dropped,
// and the run stops before it.
void UnicornCore::on_block(uc_engine*, uint64_t address, uint32_t size, void* self) {
    auto& core = *static_cast<UnicornCore*>(self);
    // Translation comes before a block runs: the next fetch begins the next one.
    core.block_begins_ = true;
    if (core.redone_) {
        core.redone_ = false;
        core.copy_block(address, size);
        return;
    }
    // A run that is stopping anyway looks again as it starts.
    if (core.pending_ != Pending::none || (core.stale_.empty() && core.translated_as_is(address, size))) [[likely]]
        return;
    for (const Range& r : core.stale_) uc_ctl_remove_cache(core.uc_, r.first, r.end);
    core.stale_.clear();
    uc_ctl_remove_cache(core.uc_, address, address + size);
    core.boundary_ = address;
    core.redone_ = true;
    core.stop(Pending::changed_code);
}

void UnicornCore::copy_block(uint64_t address, uint32_t size) {
    for (uint64_t at = address; at < std::min<uint64_t>(address + size, kLinearEnd); ++at)
        fetched_bytes_[at] = byte_at(at);
}

bool UnicornCore::translated_as_is(uint64_t address, uint32_t size) const {
    const uint64_t end = address + size;
    if (end > kLinearEnd) return true;  // not memory the engine runs
    for (uint64_t at = address; at < end;) {
        const auto in_page = static_cast<size_t>(std::min<uint64_t>(end, (at / kPageBytes + 1) * kPageBytes) - at);
        if (!SameBytes(view_.host(static_cast<uint32_t>(at)), &fetched_bytes_[at], in_page)) return false;
        at += in_page;
    }
    return true;
}

// What on_code() may take for granted of the instruction decoded here: the
// engine runs the bytes it translated. An instruction that begins inside
// this one is learnt afresh.
void UnicornCore::learn_opcode(uint64_t address, uint32_t length) {
    const uint64_t end = std::min<uint64_t>(address + length, kLinearEnd);
    if (address >= end) return;
    const bool* followed = host_.quiet.followed;
    unfollowed_.set(address, followed != nullptr && !followed[opcode_at(static_cast<uint32_t>(address))]);
    for (uint64_t inside = address + 1; inside < end; ++inside) unfollowed_.set(inside, false);
}

// Unicorn does not vector real-mode interrupts through the table: the
// processor does, once the run has stopped after the INT instruction.
void UnicornCore::on_interrupt(uc_engine*, uint32_t number, void* self) {
    auto& core = *static_cast<UnicornCore*>(self);
    core.vector_ = static_cast<uint8_t>(number);
    core.stop(Pending::interrupt);
}

uint32_t UnicornCore::on_in(uc_engine*, uint32_t port, int size, void* self) {
    auto& core = *static_cast<UnicornCore*>(self);
    uint32_t value = 0;
    for (int i = 0; i < size; ++i) value |= uint32_t{core.host_.port_in(static_cast<uint16_t>(port + i))} << (8 * i);
    if (!core.look_ && core.pending_ == Pending::none) core.repeat_read_loop(static_cast<uint16_t>(port), size);
    return value;
}

// IN AL/AX, DX; then DEC, or SUB 1 from, a register other than the IN's,
// DX and SP; then JNZ back to the IN. Or IN; LOOP back to it.
std::optional<CountDown> UnicornCore::count_down_after(uint64_t in, const X86Instruction& insn) const {
    CountDown loop;
    const uint64_t at = in + insn.length;
    const X86Instruction count = decode_at(at);
    if (!OnlySizePrefixes(count)) return std::nullopt;
    const int rm = count.modrm & 7;
    if (count.opcode == kLoop && !count.operand32) {
        loop = CountDown{kCountRegister, count.address32, at, at + count.length, 2};
    } else if (count.address32) {
        return std::nullopt;
    } else if ((count.opcode & ~7) == kDecRegister) {
        loop.reg = count.opcode & 7;
    } else if (count.opcode == kGroup5 && count.mod() == 3 && count.reg() == kGroup5Dec) {
        loop.reg = rm;
    } else if (count.opcode == kGroup1Imm8 && count.mod() == 3 && count.reg() == kGroup1Sub &&
               byte_at(at + count.length - 1) == 1) {
        loop.reg = rm;
    } else {
        return std::nullopt;
    }
    if (loop.reg == kAccumulator || loop.reg == kDataRegister || loop.reg == kStackPointer) return std::nullopt;
    if (loop.instructions == 0) {
        const uint64_t jump = at + count.length;
        const X86Instruction jnz = decode_at(jump);
        if (jnz.prefixes != 0 || jnz.map != X86Instruction::Map::one_byte || jnz.opcode != kJnzShort)
            return std::nullopt;
        loop = CountDown{loop.reg, count.operand32, jump, jump + jnz.length, 3};
    }
    const auto displacement = static_cast<int8_t>(byte_at(loop.end - 1));
    if (loop.end + static_cast<uint64_t>(int64_t{displacement}) != in) return std::nullopt;
    return loop;
}

// The delay loop that the IN from DX at in, which read size bytes, begins.
std::optional<CountDown> UnicornCore::delay_loop_at(uint64_t in, const X86Instruction& insn, int size) const {
    constexpr int kWidestRead = 2;
    if (size > kWidestRead || !OnlySizePrefixes(insn) || insn.address32 ||
        (insn.opcode != kInFromDx && insn.opcode != kInWordFromDx))
        return std::nullopt;
    return count_down_after(in, insn);
}

// Just after the loop's IN from DX, in either tier: the iterations after
// this one that the processor lets pass are counted off at once, and the
// counter's value after them comes back (nullopt: none passes). At least
// the last iteration runs as ever, so the count's flags and the way out are
// the real ones.
std::optional<uint32_t> UnicornCore::pass_delay_loop(uint64_t in, uint16_t port, int size, const CountDown& loop,
                                                     uint32_t counter) {
    const uint64_t width_mask = loop.wide ? 0xFFFFFFFFu : 0xFFFFu;
    // A count of 0 goes round the whole register.
    const uint64_t iterations = (counter & width_mask) == 0 ? width_mask + 1 : counter & width_mask;
    Host::ReadLoop read;
    read.first = static_cast<uint32_t>(in);
    read.end = static_cast<uint32_t>(loop.end);
    read.back = static_cast<uint32_t>(loop.back);
    read.port = port;
    read.width = static_cast<uint8_t>(size);
    read.instructions = loop.instructions;
    read.most = std::min(iterations - 1, left_ / loop.instructions);
    if (read.most == 0) return std::nullopt;
    const uint64_t k = host_.repeat_read_loop(read);
    if (k == 0) return std::nullopt;
    executed_ += k * loop.instructions;
    left_ -= k * loop.instructions;
    return static_cast<uint32_t>((iterations - k) & width_mask);
}

// The engine's IN from DX, from its hook.
void UnicornCore::repeat_read_loop(uint16_t port, int size) {
    const std::optional<CountDown> loop = delay_loop_at(boundary_, decode_at(boundary_), size);
    if (!loop) return;
    uint32_t flags = 0, breakpoints = 0, counter = 0;
    uc_reg_read(uc_, UC_X86_REG_EFLAGS, &flags);
    uc_reg_read(uc_, UC_X86_REG_DR7, &breakpoints);
    // Each instruction of a single step or at a breakpoint raises its own exception.
    if ((flags & kTrapFlag) || (breakpoints & kBreakpointsEnabled)) return;
    const int reg = loop->wide ? kRegisters32[loop->reg] : kRegisters16[loop->reg];
    uc_reg_read(uc_, reg, &counter);
    const std::optional<uint32_t> now = pass_delay_loop(boundary_, port, size, *loop, counter);
    if (!now) return;
    if (loop->wide) {
        uc_reg_write(uc_, reg, &*now);
    } else {
        const auto value = static_cast<uint16_t>(*now);
        uc_reg_write(uc_, reg, &value);
    }
}

void UnicornCore::on_out(uc_engine*, uint32_t port, int size, uint32_t value, void* self) {
    auto& core = *static_cast<UnicornCore*>(self);
    for (int i = 0; i < size; ++i)
        core.host_.port_out(static_cast<uint16_t>(port + i), static_cast<uint8_t>(value >> (8 * i)));
}

bool UnicornCore::on_invalid(uc_engine*, void* self) {
    static_cast<UnicornCore*>(self)->invalid_ = true;
    return false;
}

bool UnicornCore::on_unmapped(uc_engine*, uc_mem_type type, uint64_t, int, int64_t, void* self) {
    auto& core = *static_cast<UnicornCore*>(self);
    core.pending_ = Pending::memory_fault;
    core.fetch_fault_ = type == UC_MEM_FETCH_UNMAPPED;
    return false;
}

void UnicornCore::drop_translations(uint64_t begin, uint64_t end) {
    for (uint64_t page = begin / kPageBytes; page * kPageBytes < end && page < kPages; ++page)
        if (code_pages_.test(page)) {
            uc_ctl_remove_cache(uc_, begin, end);
            return;
        }
}

void UnicornCore::invalidate(uint32_t linear, uint32_t bytes) {
    if (!uc_) return;
    const uint64_t begin = linear, end = uint64_t{linear} + bytes;
    if (begin < MemoryView::kBytes) drop_translations(begin, std::min<uint64_t>(end, MemoryView::kBytes));
    // The same bytes seen above 1 MB.
    if (begin < kAliasBytes) drop_translations(begin + kAliasBase, std::min<uint64_t>(end, kAliasBytes) + kAliasBase);
}

// The engine stopped at the exit before an instruction it refused: the
// boundary there, which it did not reach, comes first; then the
// instruction, unless the program has changed it meanwhile (nullopt: the
// run goes on).
std::optional<X86Core::Stop> UnicornCore::at_refused_exit() {
    const uint64_t at = linear_ip();
    const auto exit = std::find(refused_exits_.begin(), refused_exits_.end(), at);
    if (exit == refused_exits_.end()) return Stop::halt;  // no other way to end a run by itself
    boundary_ = at;
    const X86Instruction insn = decode_at(at);
    if (host_.at_boundary(static_cast<uint32_t>(at), insn.length)) return Stop::boundary;
    if (InvalidOn386(insn)) return Stop::invalid_instruction;
    // An engine without that exit, and without the blocks made to end there.
    refused_exits_.erase(exit);
    return renew() ? std::nullopt : std::optional<Stop>(Stop::core_failed);
}

X86Core::Stop UnicornCore::run(uint64_t count) {
    left_ = count;
    for (;;) {
        Stop stop = Stop::count;
        if (!interpreting()) {
            // Single steps and breakpoints are the engine's, block by block.
            if (const std::optional<Stop> engine = run_engine(Refuse::none)) return *engine;
            continue;
        }
        switch (interpret(stop)) {
            case Handoff::stop: return stop;
            case Handoff::one:
                if (!run_one(stop)) return stop;
                break;
            case Handoff::hot:
                if (const std::optional<Stop> engine = run_hot()) return *engine;
                break;
        }
    }
}

// The engine from hot code at CS:EIP. Where it ran only a few instructions
// before it stopped, entering it cost more than it gave: the place counts
// as cold again.
std::optional<X86Core::Stop> UnicornCore::run_hot() {
    const uint64_t from = (uint64_t{state_.sreg[kCodeSegment]} << 4) + state_.eip, before = executed_;
    const std::optional<Stop> stop = run_engine(Refuse::cold);
    if (executed_ - before < kWorthwhileRun && from < kLinearEnd) counts_[from] = 0;
    return stop;
}

// The instruction at CS:EIP, which the interpreter leaves to the engine,
// alone: the engine's boundary is its only one. False with the run's stop.
bool UnicornCore::run_one(Stop& stop) {
    if (left_ == 0) {
        stop = Stop::count;
        return false;
    }
    const uint64_t rest = left_ - 1;
    left_ = 1;
    const std::optional<Stop> engine = run_engine(Refuse::all_but_the_first);
    left_ += rest;
    if (!engine || *engine == Stop::count) return true;
    stop = *engine;
    return false;
}

// The engine from CS:EIP, with the registers: nullopt where it stopped
// before a block that it refused to translate.
std::optional<X86Core::Stop> UnicornCore::run_engine(Refuse refuse) {
    if (!uc_) {
        std::string error;
        if (!start_engine(error)) {
            close_engine();
            return Stop::core_failed;
        }
    }
    if (!in_engine_) {
        if (engine_stale_) push_state();
        in_engine_ = true;
    }
    refuse_ = refuse;
    start_ = linear_ip();
    const std::optional<Stop> stop = run_started_engine();
    refuse_ = Refuse::none;
    if (!engine_only_) pull_state();
    return stop;
}

std::optional<X86Core::Stop> UnicornCore::run_started_engine() {
    // A stop at a boundary leaves EIP holding the linear address there; the
    // real EIP is its offset in CS, past FFFFh too.
    const auto at_boundary = [&] {
        const auto eip = static_cast<uint32_t>(boundary_ - (uint64_t{read16(UC_X86_REG_CS)} << 4));
        uc_reg_write(uc_, UC_X86_REG_EIP, &eip);
    };
    for (;;) {
        pending_ = Pending::none;
        invalid_ = false;
        fetch_fault_ = false;
        refused_.reset();
        cold_.reset();
        const uint64_t before = executed_;
        if (rewatch_) hook_stores(false);
        in_run_ = true;
        block_begins_ = true;
        const uc_err err = uc_emu_start(uc_, linear_ip(), kUnreachable, 0, 0);
        in_run_ = false;
        if (cold_) {
            if (linear_ip() == *cold_) return std::nullopt;
            // Not where a block began after all: translated as it comes.
            refuse_ = Refuse::none;
            continue;
        }
        if (refused_) {
            // Nothing of the block ran: again, to the refused instruction.
            refused_exits_.push_back(*refused_);
            set_exits();
            continue;
        }
        if (pending_ == Pending::not_on_model) {
            at_boundary();
            return Stop::invalid_instruction;
        }
        if (pending_ == Pending::renew) {
            at_boundary();
            if (!renew()) return Stop::core_failed;
            continue;
        }
        if (pending_ == Pending::rewatch) {
            at_boundary();
            hook_stores(false);
            continue;
        }
        if (pending_ == Pending::changed_code) {
            at_boundary();
            continue;
        }
        if (invalid_ || err == UC_ERR_INSN_INVALID) {
            // The hook counted the instruction that did not execute.
            if (executed_ > before) --executed_;
            at_boundary();
            return Stop::invalid_instruction;
        }
        if (pending_ == Pending::memory_fault || err != UC_ERR_OK) {
            // A fetch fails where the jump went, which EIP keeps.
            if (!fetch_fault_) at_boundary();
            return Stop::memory_fault;
        }
        switch (pending_) {
            case Pending::count: at_boundary(); return Stop::count;
            case Pending::boundary: at_boundary(); return Stop::boundary;
            case Pending::interrupt: return Stop::interrupt;
            default: break;
        }
        // The run ended by itself: after a HLT, or at an exit.
        const X86Instruction last = decode_at(boundary_);
        const bool halted =
            last.map == X86Instruction::Map::one_byte && last.opcode == kHlt && linear_ip() == boundary_ + last.length;
        if (halted) return Stop::halt;
        if (linear_ip() >= kAliasBase + kAliasBytes) return Stop::memory_fault;
        if (const std::optional<Stop> refused = at_refused_exit()) return *refused;
    }
}

X86Registers UnicornCore::registers() const {
    X86Registers r;
    if (!in_engine_) {
        const auto low = [&](int reg) { return static_cast<uint16_t>(state_.gpr[reg]); };
        r = {low(0), low(3), low(1), low(2), low(6), low(7), low(5), low(4)};
        r.es = state_.sreg[0];
        r.cs = state_.sreg[1];
        r.ss = state_.sreg[2];
        r.ds = state_.sreg[3];
        r.fs = state_.sreg[4];
        r.gs = state_.sreg[5];
        r.ip = static_cast<uint16_t>(state_.eip);
        r.flags = static_cast<uint16_t>(state_.eflags);
        return r;
    }
    r.ax = read16(UC_X86_REG_AX);
    r.bx = read16(UC_X86_REG_BX);
    r.cx = read16(UC_X86_REG_CX);
    r.dx = read16(UC_X86_REG_DX);
    r.si = read16(UC_X86_REG_SI);
    r.di = read16(UC_X86_REG_DI);
    r.bp = read16(UC_X86_REG_BP);
    r.sp = read16(UC_X86_REG_SP);
    r.cs = read16(UC_X86_REG_CS);
    r.ds = read16(UC_X86_REG_DS);
    r.es = read16(UC_X86_REG_ES);
    r.ss = read16(UC_X86_REG_SS);
    r.fs = read16(UC_X86_REG_FS);
    r.gs = read16(UC_X86_REG_GS);
    r.ip = read16(UC_X86_REG_IP);
    r.flags = read16(UC_X86_REG_FLAGS);
    return r;
}

// Only the low halves: a program's 32-bit registers keep their upper halves
// across a service, as on a real DOS.
void UnicornCore::set_registers(const X86Registers& r) {
    if (!in_engine_) {
        const uint16_t low[] = {r.ax, r.cx, r.dx, r.bx, r.sp, r.bp, r.si, r.di};
        for (int i = 0; i < 8; ++i) state_.gpr[i] = (state_.gpr[i] & ~kLowHalf) | low[i];
        const uint16_t segments[] = {r.es, r.cs, r.ss, r.ds, r.fs, r.gs};
        std::copy(std::begin(segments), std::end(segments), state_.sreg);
        // As the engine takes IP and FLAGS: the upper halves cleared.
        state_.eip = r.ip;
        set_flags(r.flags);
        engine_stale_ = true;
        return;
    }
    write16(UC_X86_REG_AX, r.ax);
    write16(UC_X86_REG_BX, r.bx);
    write16(UC_X86_REG_CX, r.cx);
    write16(UC_X86_REG_DX, r.dx);
    write16(UC_X86_REG_SI, r.si);
    write16(UC_X86_REG_DI, r.di);
    write16(UC_X86_REG_BP, r.bp);
    write16(UC_X86_REG_SP, r.sp);
    write16(UC_X86_REG_CS, r.cs);
    write16(UC_X86_REG_DS, r.ds);
    write16(UC_X86_REG_ES, r.es);
    write16(UC_X86_REG_SS, r.ss);
    write16(UC_X86_REG_FS, r.fs);
    write16(UC_X86_REG_GS, r.gs);
    write16(UC_X86_REG_IP, r.ip);
    write16(UC_X86_REG_FLAGS, r.flags);
}

void UnicornCore::set_flags(uint16_t flags) {
    if (in_engine_) {
        write16(UC_X86_REG_FLAGS, flags);
        return;
    }
    state_.eflags = flags | x86_flags::kReserved;
    engine_stale_ = true;
}

// The engine at once where it runs everything; else when it is first needed.
bool UnicornCore::open(std::string& error) {
    for (uint32_t page = 0; page < kPages; ++page) memory_.page[page] = view_.host(page * kPageBytes);
    counts_ = ZeroedArray<uint16_t>(kLinearEnd);
    decoded_ = ZeroedArray<Decoded>(kDecodedPlaces);
    if (!counts_ || !decoded_) {
        error = "the x86 core cannot start: no memory for it";
        return false;
    }
    return !engine_only_ || start_engine(error);
}

// The registers that X86State holds, by their encoding.
constexpr int kStateRegisters[] = {UC_X86_REG_EAX, UC_X86_REG_ECX, UC_X86_REG_EDX, UC_X86_REG_EBX,
                                   UC_X86_REG_ESP, UC_X86_REG_EBP, UC_X86_REG_ESI, UC_X86_REG_EDI,
                                   UC_X86_REG_EIP, UC_X86_REG_EFLAGS, UC_X86_REG_ES, UC_X86_REG_CS,
                                   UC_X86_REG_SS, UC_X86_REG_DS, UC_X86_REG_FS, UC_X86_REG_GS,
                                   UC_X86_REG_CR0, UC_X86_REG_DR7};
constexpr int kStateWritten = 16;  // all but CR0 and DR7, which only the engine's instructions write
constexpr int kStateRead = std::size(kStateRegisters);

void UnicornCore::push_state() {
    uint32_t values[kStateWritten] = {};
    std::copy(std::begin(state_.gpr), std::end(state_.gpr), values);
    values[8] = state_.eip;
    values[9] = state_.eflags;
    std::copy(std::begin(state_.sreg), std::end(state_.sreg), values + 10);
    void* pointers[kStateWritten];
    for (int i = 0; i < kStateWritten; ++i) pointers[i] = &values[i];
    uc_reg_write_batch(uc_, const_cast<int*>(kStateRegisters), pointers, kStateWritten);
    engine_stale_ = false;
}

// After a run of the engine: the interpreter goes on from its registers,
// unless the processor has left real mode, where the engine runs all.
void UnicornCore::pull_state() {
    uint32_t values[kStateRead] = {};
    void* pointers[kStateRead];
    for (int i = 0; i < kStateRead; ++i) pointers[i] = &values[i];
    uc_reg_read_batch(uc_, const_cast<int*>(kStateRegisters), pointers, kStateRead);
    std::copy(values, values + 8, state_.gpr);
    state_.eip = values[8];
    state_.eflags = values[9];
    for (int i = 0; i < 6; ++i) state_.sreg[i] = static_cast<uint16_t>(values[10 + i]);
    cr0_ = values[16];
    dr7_ = values[17];
    if (cr0_ & (kCr0ProtectionEnable | kCr0Paging)) {
        engine_only_ = true;
        return;
    }
    in_engine_ = false;
}

// Each instruction from CS:EIP while it is cold, until a stop or an
// instruction that the interpreter leaves to the engine.
UnicornCore::Handoff UnicornCore::interpret(Stop& stop) {
    using Result = X86Interpreter::Result;
    bool begins = true;  // the path begins here
    for (;;) {
        const uint32_t ip = state_.eip;
        const uint64_t at = (uint64_t{state_.sreg[kCodeSegment]} << 4) + ip;
        if (at >= kLinearEnd) {
            // Where the engine's fetch fails, with EIP where the jump went.
            stop = Stop::memory_fault;
            return Handoff::stop;
        }
        const auto linear = static_cast<uint32_t>(at);
        X86Instruction insn;
        const bool fetched = fetch(linear, insn);
        if (fetched && begins && hot(linear)) return Handoff::hot;
        opcode_ = insn.map == X86Instruction::Map::one_byte ? insn.opcode : uint8_t{0x0F};
        engine_stale_ = true;
        const Result result = fetched ? interpreter_.step(state_, insn) : Result::unsupported;
        if (result == Result::unsupported) return leave_to_engine(linear, insn, stop);
        if (result == Result::stopped) {
            stop = stopped_;
            return Handoff::stop;
        }
        if (begins && counts_[linear] < kNoMoreCounts) ++counts_[linear];
        switch (result) {
            case Result::interrupt: vector_ = interpreter_.vector(); stop = Stop::interrupt; return Handoff::stop;
            case Result::halt: stop = Stop::halt; return Handoff::stop;
            case Result::memory_fault: stop = Stop::memory_fault; return Handoff::stop;
            default: break;
        }
        if (insn.map == X86Instruction::Map::one_byte && (insn.opcode == kInFromDx || insn.opcode == kInWordFromDx))
            interpreted_read_loop(linear, insn);
        const bool in_place = state_.eip == ip && IsString(insn);  // a REP's next iteration
        begins = !in_place && (state_.eip != ip + insn.length || IsConditionalBranch(insn));
    }
}

// An instruction for the engine alone. The engine cannot begin a run at an
// offset past FFFFh, which the processor refuses at its boundary anyway.
UnicornCore::Handoff UnicornCore::leave_to_engine(uint32_t linear, const X86Instruction& insn, Stop& stop) {
    if (uint64_t{state_.eip} + insn.length > kSegmentEnd && at_boundary(linear, insn.length)) {
        stop = stopped_;
        return Handoff::stop;
    }
    return Handoff::one;
}

// The instruction at linear, false where its bytes leave the memory. The
// same bytes at the same place decode as the last time.
bool UnicornCore::fetch(uint32_t linear, X86Instruction& insn) {
    const uint32_t in_page = kPageBytes - linear % kPageBytes;
    if (in_page < Decoded::kBytes) {
        insn = decode_at(linear);
        return uint64_t{linear} + insn.length <= kLinearEnd;
    }
    const uint8_t* bytes = memory_.page[linear / kPageBytes] + linear % kPageBytes;
    Decoded& d = decoded_[linear % kDecodedPlaces];
    if (d.place != linear + 1 || !SameBytes(d.bytes, bytes, Decoded::kBytes)) {
        d.place = linear + 1;
        std::memcpy(d.bytes, bytes, Decoded::kBytes);
        d.insn = DecodeX86(bytes, kMaxInstructionBytes);
    }
    insn = d.insn;
    return true;
}

// The interpreter's IN from DX, just executed.
void UnicornCore::interpreted_read_loop(uint32_t in, const X86Instruction& insn) {
    const int size = insn.opcode == kInFromDx ? 1 : insn.operand32 ? 4 : 2;
    const std::optional<CountDown> loop = delay_loop_at(in, insn, size);
    if (!loop) return;
    uint32_t& counter = state_.gpr[loop->reg];
    const std::optional<uint32_t> now = pass_delay_loop(in, state_.gpr[kDataRegister] & kLowHalf, size, *loop, counter);
    if (!now) return;
    counter = loop->wide ? *now : (counter & ~kLowHalf) | *now;
}

// The interpreter's boundary, as on_code() and at_code() take the engine's.
bool UnicornCore::at_boundary(uint32_t linear, uint32_t length) {
    if (left_ == 0) {
        stopped_ = Stop::count;
        return true;
    }
    Host::QuietBoundaries& quiet = host_.quiet;
    if (quiet.passes(linear, length) && !quiet.followed[opcode_]) {
        quiet.pass(linear);
    } else if (host_.at_boundary(linear, length)) {
        stopped_ = Stop::boundary;
        return true;
    }
    --left_;
    ++executed_;
    return false;
}

// A store of the interpreter's into a noted page: the part in a watched
// range is told; code translated from its bytes is dropped.
void UnicornCore::stored(uint32_t linear, uint32_t bytes) {
    const uint64_t end = uint64_t{linear} + bytes;
    for (const Range& r : watched_) {
        const uint64_t from = std::max<uint64_t>(linear, r.first), to = std::min<uint64_t>(end, r.end);
        if (from < to) host_.stored(static_cast<uint32_t>(from), static_cast<uint32_t>(to - from));
    }
    if (!uc_) return;
    const uint32_t low = linear >= kAliasBase ? linear - kAliasBase : linear;
    const uint64_t low_end = uint64_t{low} + bytes;
    if (fetched_any(low, low_end) || (low < kAliasBytes && fetched_any(low + kAliasBase, low_end + kAliasBase)))
        invalidate(low, bytes);
}

bool UnicornCore::fetched_any(uint64_t begin, uint64_t end) const {
    for (uint64_t at = begin; at < std::min<uint64_t>(end, kLinearEnd); ++at)
        if (fetched_.test(at)) return true;
    return false;
}

// The pages whose stores the interpreter tells: the watched ranges' and
// those that hold translated code, seen at either address.
void UnicornCore::note_pages() {
    for (uint32_t page = 0; page < kPages; ++page)
        memory_.noted[page] = code_pages_.test(page) || code_pages_.test(AliasPage(page));
    for (const Range& r : watched_)
        for (uint32_t page = r.first / kPageBytes; page * kPageBytes < r.end && page < kPages; ++page)
            memory_.noted[page] = true;
}

void UnicornCore::note_code_page(uint32_t page) {
    code_pages_.set(page);
    memory_.noted[page] = memory_.noted[AliasPage(page)] = true;
}

bool UnicornCore::refuses_block_at(uint64_t address) const {
    if (redone_) return false;
    switch (refuse_) {
        case Refuse::none: return false;
        case Refuse::cold: return address < kLinearEnd && !hot(static_cast<uint32_t>(address));
        case Refuse::all_but_the_first: return address != start_;
    }
    return false;
}

}  // namespace

std::unique_ptr<X86Core> X86Core::create(const MemoryView& view, Host& host, CpuModel model, std::string& error,
                                         uint64_t cold_runs) {
    auto core = std::make_unique<UnicornCore>(host, view, model, cold_runs);
    if (!core->open(error)) return nullptr;
    return core;
}

}  // namespace sim

// Unicorn 2.0.1 never frees the bitmap it allocates for a page of translated
// code that is written to; the leak checker of a sanitizer build is told so.
extern "C" const char* __lsan_default_suppressions() { return "leak:libunicorn.so\n"; }
extern "C" const char* __lsan_default_options() { return "print_suppressions=0"; }
