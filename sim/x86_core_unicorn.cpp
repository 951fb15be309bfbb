// X86Core on Unicorn 2 in 16-bit mode. The library runs the machine's
// memory in place; every instruction boundary, port access, software
// interrupt and invalid opcode comes back through a hook, and the engine
// stops at the boundary the processor asks for, before that instruction.
#include <unicorn/unicorn.h>

#include <algorithm>

#include "sim/x86_core.h"

namespace sim {

namespace {

constexpr uint32_t kAliasBase = 0x100000;
constexpr uint32_t kAliasBytes = 0x10000;
// The longest instruction the 286 and 8086 models look at to screen it.
constexpr size_t kScreenBytes = 8;
// An address no real-mode CS:IP reaches, so that a run ends only by our stops.
constexpr uint64_t kUnreachable = 0x200000;

class UnicornCore final : public X86Core {
public:
    UnicornCore(Host& host, CpuModel model) : host_(host), model_(model) {}
    ~UnicornCore() override {
        if (uc_) uc_close(uc_);
    }
    UnicornCore(const UnicornCore&) = delete;
    UnicornCore& operator=(const UnicornCore&) = delete;

    bool open(const MemoryView& view, std::string& error);

    Stop run(uint64_t count) override;
    uint8_t vector() const override { return vector_; }
    uint64_t executed() const override { return executed_; }
    X86Registers registers() const override;
    void set_registers(const X86Registers& r) override;
    uint16_t flags() const override { return read16(UC_X86_REG_FLAGS); }
    void set_flags(uint16_t flags) override { write16(UC_X86_REG_FLAGS, flags); }

private:
    enum class Pending : uint8_t { none, count, boundary, interrupt, memory_fault, not_on_model };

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

    static void on_code(uc_engine*, uint64_t address, uint32_t, void* self);
    void fix_pushed_flags();
    bool screen(uint64_t address, bool& pushf);
    static void on_interrupt(uc_engine*, uint32_t number, void* self);
    static uint32_t on_in(uc_engine*, uint32_t port, int size, void* self);
    static void on_out(uc_engine*, uint32_t port, int size, uint32_t value, void* self);
    static bool on_invalid(uc_engine*, void* self);
    static bool on_unmapped(uc_engine*, uc_mem_type, uint64_t, int, int64_t, void* self);

    Host& host_;
    const CpuModel model_;
    uc_engine* uc_ = nullptr;
    bool pushf_done_ = false;  // the instruction just executed was PUSHF
    Pending pending_ = Pending::none;
    bool invalid_ = false;
    uint8_t vector_ = 0;
    uint64_t executed_ = 0;
    uint64_t left_ = 0;
    uint64_t boundary_ = 0;  // the linear address of the last boundary
};

bool UnicornCore::open(const MemoryView& view, std::string& error) {
    uc_err err = uc_open(UC_ARCH_X86, UC_MODE_16, &uc_);
    for (const MemoryView::Run& run : view.runs()) {
        if (err == UC_ERR_OK) err = uc_mem_map_ptr(uc_, run.linear, run.bytes, UC_PROT_ALL, run.host);
        if (err == UC_ERR_OK && run.linear < kAliasBytes) {
            const uint32_t bytes = std::min(run.bytes, kAliasBytes - run.linear);
            err = uc_mem_map_ptr(uc_, kAliasBase + run.linear, bytes, UC_PROT_ALL, run.host);
        }
    }
    uc_hook hook;
    if (err == UC_ERR_OK) err = uc_hook_add(uc_, &hook, UC_HOOK_CODE, reinterpret_cast<void*>(on_code), this, 1, 0);
    if (err == UC_ERR_OK) err = uc_hook_add(uc_, &hook, UC_HOOK_INTR, reinterpret_cast<void*>(on_interrupt), this, 1, 0);
    if (err == UC_ERR_OK)
        err = uc_hook_add(uc_, &hook, UC_HOOK_INSN, reinterpret_cast<void*>(on_in), this, 1, 0, UC_X86_INS_IN);
    if (err == UC_ERR_OK)
        err = uc_hook_add(uc_, &hook, UC_HOOK_INSN, reinterpret_cast<void*>(on_out), this, 1, 0, UC_X86_INS_OUT);
    if (err == UC_ERR_OK)
        err = uc_hook_add(uc_, &hook, UC_HOOK_INSN_INVALID, reinterpret_cast<void*>(on_invalid), this, 1, 0);
    if (err == UC_ERR_OK)
        err = uc_hook_add(uc_, &hook, UC_HOOK_MEM_UNMAPPED, reinterpret_cast<void*>(on_unmapped), this, 1, 0);
    if (err != UC_ERR_OK) {
        error = std::string("the x86 core cannot start: ") + uc_strerror(err);
        return false;
    }
    return true;
}

void UnicornCore::on_code(uc_engine*, uint64_t address, uint32_t, void* self) {
    auto& core = *static_cast<UnicornCore*>(self);
    if (core.pending_ != Pending::none) return;
    core.boundary_ = address;
    bool pushf = false;
    if (core.model_ != CpuModel::i386) {
        core.fix_pushed_flags();
        if (!core.screen(address, pushf)) {
            core.stop(Pending::not_on_model);
            return;
        }
    }
    if (core.left_ == 0) {
        core.stop(Pending::count);
        return;
    }
    if (core.host_.at_boundary(static_cast<uint32_t>(address))) {
        core.stop(Pending::boundary);
        return;
    }
    --core.left_;
    ++core.executed_;
    core.pushf_done_ = pushf;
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
    for (int i = 0; i < size; ++i)
        value |= uint32_t{core.host_.port_in(static_cast<uint16_t>(port + i))} << (8 * i);
    return value;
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

bool UnicornCore::on_unmapped(uc_engine*, uc_mem_type, uint64_t, int, int64_t, void* self) {
    static_cast<UnicornCore*>(self)->pending_ = Pending::memory_fault;
    return false;
}

X86Core::Stop UnicornCore::run(uint64_t count) {
    pending_ = Pending::none;
    invalid_ = false;
    left_ = count;
    const uint64_t begin = (uint64_t{read16(UC_X86_REG_CS)} << 4) + read16(UC_X86_REG_IP);
    const uint64_t before = executed_;
    const uc_err err = uc_emu_start(uc_, begin, kUnreachable, 0, 0);
    // A stop at a boundary leaves EIP holding the linear address there; the
    // real IP is its offset in CS.
    const auto at_boundary = [&] {
        write16(UC_X86_REG_IP, static_cast<uint16_t>(boundary_ - (uint64_t{read16(UC_X86_REG_CS)} << 4)));
    };
    if (pending_ == Pending::not_on_model) {
        at_boundary();
        return Stop::invalid_instruction;
    }
    if (invalid_ || err == UC_ERR_INSN_INVALID) {
        // The hook counted the instruction that did not execute.
        if (executed_ > before) --executed_;
        at_boundary();
        return Stop::invalid_instruction;
    }
    if (pending_ == Pending::memory_fault || err != UC_ERR_OK) {
        at_boundary();
        return Stop::memory_fault;
    }
    switch (pending_) {
        case Pending::count: at_boundary(); return Stop::count;
        case Pending::boundary: at_boundary(); return Stop::boundary;
        case Pending::interrupt: return Stop::interrupt;
        default: return Stop::halt;  // the only other way a run ends by itself
    }
}

X86Registers UnicornCore::registers() const {
    X86Registers r;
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

}  // namespace

std::unique_ptr<X86Core> X86Core::create(const MemoryView& view, Host& host, CpuModel model, std::string& error) {
    auto core = std::make_unique<UnicornCore>(host, model);
    if (!core->open(view, error)) return nullptr;
    return core;
}

}  // namespace sim

// Unicorn 2.0.1 never frees the bitmap it allocates for a page of translated
// code that is written to; the leak checker of a sanitizer build is told so.
extern "C" const char* __lsan_default_suppressions() { return "leak:libunicorn.so\n"; }
extern "C" const char* __lsan_default_options() { return "print_suppressions=0"; }
