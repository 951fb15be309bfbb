#include "sim/processor.h"

#include <cstdio>

namespace sim {

using namespace x86_flags;

namespace {

constexpr uint64_t kSlice = 1u << 20;
constexpr uint8_t kCli = 0xFA, kSti = 0xFB, kHlt = 0xF4, kPopf = 0x9D, kIret = 0xCF, kPopSs = 0x17, kMovSreg = 0x8E;
constexpr uint8_t kIntImmediate = 0xCD, kInt3 = 0xCC, kInto = 0xCE;
constexpr uint8_t kInt3Vector = 3, kIntoVector = 4;
constexpr int kSsRegisterField = 2;
constexpr int kMaxPrefixes = 4;

bool is_prefix(uint8_t b) {
    switch (b) {
        case 0x26: case 0x2E: case 0x36: case 0x3E: case 0x64: case 0x65:
        case 0x66: case 0x67: case 0xF0: case 0xF2: case 0xF3: return true;
        default: return false;
    }
}

}  // namespace

Processor::Processor(Machine& machine, Firmware& firmware, const MemoryView& view)
    : machine_(machine), firmware_(firmware), view_(view) {}

Processor::~Processor() { machine_.detach(*this); }

std::unique_ptr<Processor> Processor::create(Machine& machine, Firmware& firmware, std::string& error,
                                             const ProcessorSetup& setup) {
    if (!machine.ram()) {
        error = "the machine has no RAM for the x86 core";
        return nullptr;
    }
    std::unique_ptr<Processor> p(new Processor(machine, firmware, setup.view ? *setup.view : MemoryView(machine.ram())));
    p->core_ = X86Core::create(p->view_, *p, setup.model, error);
    if (!p->core_) return nullptr;
    machine.attach(*p);
    return p;
}

uint16_t Processor::read16(uint16_t segment, uint16_t offset) const {
    return static_cast<uint16_t>(read8(segment, offset) | read8(segment, static_cast<uint16_t>(offset + 1)) << 8);
}

void Processor::write16(uint16_t segment, uint16_t offset, uint16_t value) {
    write8(segment, offset, static_cast<uint8_t>(value));
    write8(segment, static_cast<uint16_t>(offset + 1), static_cast<uint8_t>(value >> 8));
}

FarPtr Processor::vector(uint8_t n) const {
    const auto at = static_cast<uint16_t>(4 * n);
    return FarPtr{read16(0, static_cast<uint16_t>(at + 2)), read16(0, at)};
}

void Processor::set_vector(uint8_t n, FarPtr p) {
    const auto at = static_cast<uint16_t>(4 * n);
    write16(0, at, p.offset);
    write16(0, static_cast<uint16_t>(at + 2), p.segment);
}

void Processor::set_registers(const X86Registers& r) {
    core_->set_registers(r);
    flags_unknown_ = true;
}

void Processor::set_caller_flags(uint16_t mask, bool on) {
    const X86Registers r = core_->registers();
    const auto at = static_cast<uint16_t>(r.sp + 4);
    const uint16_t flags = read16(r.ss, at);
    write16(r.ss, at, static_cast<uint16_t>(on ? flags | mask : flags & ~mask));
}

void Processor::exit(int status) {
    ended_ = true;
    outcome_ = Outcome{false, status, ""};
}

void Processor::fault(const std::string& what) {
    if (ended_) return;
    ended_ = true;
    outcome_ = Outcome{true, 0, what + " at " + at(call_site_)};
}

void Processor::restart_and_raise(uint8_t vector) { raise_after_ = vector; }

std::string Processor::at(FarPtr where) const {
    char text[16];
    std::snprintf(text, sizeof text, "%04X:%04X", where.segment, where.offset);
    return text;
}

FarPtr Processor::here() const {
    const X86Registers r = core_->registers();
    return FarPtr{r.cs, r.ip};
}

void Processor::interrupts_now(bool enabled) {
    if (if_ && !enabled) if_clear_since_ = machine_.now();
    if_ = enabled;
}

std::string Processor::where() const {
    const uint16_t cs = core_->registers().cs;
    return at(FarPtr{cs, static_cast<uint16_t>(last_boundary_ - uint32_t{cs} * 16)});
}

// Everything the processor does between two instructions: the firmware's
// entries, a waiting interrupt request, the hang bound, and what the next
// instruction does to the interrupt flag, the shadow and the trace.
bool Processor::at_boundary(uint32_t address) {
    last_boundary_ = address;
    if (address >= kFirmwareBase && address < kFirmwareBase + 256 * kFirmwareStride &&
        (address - kFirmwareBase) % kFirmwareStride == 0) {
        request_ = Request::firmware;
        return true;
    }
    if (flags_unknown_) {
        interrupts_now(core_->flags() & kInterrupt);
        flags_unknown_ = false;
    }
    if (if_ && !shadow_next_ && machine_.interrupt_requested()) {
        request_ = Request::interrupt;
        return true;
    }
    if (!if_ && machine_.now() - if_clear_since_ > kHangBound) {
        request_ = Request::hang;
        return true;
    }
    shadow_next_ = false;

    uint32_t at = address;
    uint8_t op = *view_.host(at);
    for (int i = 0; i < kMaxPrefixes && is_prefix(op); ++i) op = *view_.host(++at);
    switch (op) {
        case kCli:
            machine_.record_cpu_event(TraceKind::cli);
            interrupts_now(false);
            break;
        case kSti:
            machine_.record_cpu_event(TraceKind::sti);
            // Only an STI that sets IF delays the next interrupt.
            shadow_next_ = !if_;
            interrupts_now(true);
            break;
        case kHlt: machine_.record_cpu_event(TraceKind::hlt); break;
        case kPopf: flags_unknown_ = true; break;
        case kIret:
            note_iret(core_->registers());
            flags_unknown_ = true;
            break;
        case kPopSs: shadow_next_ = true; break;
        case kMovSreg:
            if (((*view_.host(at + 1) >> 3) & 7) == kSsRegisterField) shadow_next_ = true;
            break;
        default: break;
    }
    machine_.advance_cpu(kInstructionTime);
    return false;
}

void Processor::note_iret(const X86Registers& r) {
    if (!hardware_frames_.empty() && hardware_frames_.back() == linear(r.ss, r.sp)) {
        hardware_frames_.pop_back();
        machine_.interrupt_returned();
    }
}

// The real-mode interrupt: FLAGS, CS and IP pushed, IF and TF cleared,
// CS:IP from the vector table.
void Processor::take(uint8_t vector, X86Registers& r) {
    r.sp = static_cast<uint16_t>(r.sp - 2);
    write16(r.ss, r.sp, r.flags);
    r.sp = static_cast<uint16_t>(r.sp - 2);
    write16(r.ss, r.sp, r.cs);
    r.sp = static_cast<uint16_t>(r.sp - 2);
    write16(r.ss, r.sp, r.ip);
    r.flags = static_cast<uint16_t>(r.flags & ~(kInterrupt | kTrap));
    r.ip = read16(0, static_cast<uint16_t>(vector * 4));
    r.cs = read16(0, static_cast<uint16_t>(vector * 4 + 2));
    core_->set_registers(r);
    interrupts_now(false);
    flags_unknown_ = false;
    shadow_next_ = false;
}

void Processor::hardware_interrupt() {
    X86Registers r = core_->registers();
    call_site_ = FarPtr{r.cs, r.ip};
    const uint8_t vector = machine_.acknowledge_interrupt();
    take(vector, r);
    hardware_frames_.push_back(linear(r.ss, r.sp));
}

void Processor::software_interrupt(uint8_t vector) {
    X86Registers r = core_->registers();
    // INT n is two bytes, INT3 and INTO one; a fault (a divide error) leaves
    // IP at the instruction that faulted, where its frame returns to.
    const auto before = [&](int back) { return read8(r.cs, static_cast<uint16_t>(r.ip - back)); };
    int back = 0;
    if (before(2) == kIntImmediate && before(1) == vector) back = 2;
    else if ((vector == kInt3Vector && before(1) == kInt3) || (vector == kIntoVector && before(1) == kInto)) back = 1;
    call_site_ = FarPtr{r.cs, static_cast<uint16_t>(r.ip - back)};
    take(vector, r);
}

void Processor::enter_firmware() {
    const FarPtr entry = here();
    const auto vector = static_cast<uint8_t>((linear(entry.segment, entry.offset) - kFirmwareBase) / kFirmwareStride);
    raise_after_ = -1;
    firmware_.call(vector, *this);
    if (ended_) return;
    firmware_iret();
    if (raise_after_ >= 0) {
        X86Registers after = core_->registers();
        after.ip = call_site_.offset;
        after.cs = call_site_.segment;
        take(static_cast<uint8_t>(raise_after_), after);
    }
    // A service may have waited for the user: the bound starts afresh.
    if_clear_since_ = machine_.now();
}

void Processor::firmware_iret() {
    X86Registers r = core_->registers();
    note_iret(r);
    r.ip = read16(r.ss, r.sp);
    r.cs = read16(r.ss, static_cast<uint16_t>(r.sp + 2));
    r.flags = static_cast<uint16_t>(read16(r.ss, static_cast<uint16_t>(r.sp + 4)) | kReserved);
    r.sp = static_cast<uint16_t>(r.sp + 6);
    core_->set_registers(r);
    flags_unknown_ = true;
}

// The machine stops at a HLT that hangs a real PC; one that waits must be
// ended by an interrupt within the hang bound.
void Processor::halt() {
    const X86Registers r = core_->registers();
    if (!machine_.halt_until_interrupt(r.flags & kInterrupt, !hardware_frames_.empty(), kHangBound))
        machine_.fault("the CPU halted and no interrupt came for 2 s");
    interrupts_now(true);
    hardware_interrupt();
}

Processor::Outcome Processor::run() {
    while (!ended_) {
        request_ = Request::none;
        switch (core_->run(kSlice)) {
            case X86Core::Stop::count: break;
            case X86Core::Stop::boundary:
                if (request_ == Request::firmware) enter_firmware();
                else if (request_ == Request::interrupt) hardware_interrupt();
                else machine_.fault("the CPU ran with interrupts disabled for 2 s");
                break;
            case X86Core::Stop::halt: halt(); break;
            case X86Core::Stop::interrupt: software_interrupt(core_->vector()); break;
            case X86Core::Stop::invalid_instruction: {
                call_site_ = here();
                char text[64];
                std::snprintf(text, sizeof text, "invalid instruction %02x %02x",
                              read8(call_site_.segment, call_site_.offset),
                              read8(call_site_.segment, static_cast<uint16_t>(call_site_.offset + 1)));
                fault(text);
                break;
            }
            case X86Core::Stop::memory_fault:
                call_site_ = here();
                fault("memory access outside the first megabyte");
                break;
        }
    }
    return outcome_;
}

}  // namespace sim
