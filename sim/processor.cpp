#include "sim/processor.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <utility>

#include "sim/x86_decode.h"

namespace sim {

using namespace x86_flags;

namespace {

constexpr uint64_t kSlice = 1u << 20;
constexpr uint8_t kCli = 0xFA, kSti = 0xFB, kHlt = 0xF4, kPopf = 0x9D, kIret = 0xCF, kPopSs = 0x17, kMovSreg = 0x8E;
constexpr uint8_t kIntImmediate = 0xCD, kInt3 = 0xCC, kInto = 0xCE;
constexpr uint8_t kFarJump = 0xEA, kFarCall = 0x9A, kFarReturnImmediate = 0xCA, kFarReturn = 0xCB, kGroup5 = 0xFF;
constexpr uint8_t kMovToControl = 0x22, kGroup7 = 0x01;
constexpr int kGroup5FarCall = 3, kGroup5FarJump = 5, kGroup7Lmsw = 6, kControl0 = 0;
constexpr uint8_t kInt3Vector = 3, kIntoVector = 4, kInvalidOpcodeVector = 6;
constexpr int kSsRegisterField = 2;
constexpr uint32_t kSegmentBytes = 0x10000;
constexpr uint32_t kFrameBytes = 6;

// The opcodes, after any prefixes, that special_instruction() looks at.
constexpr std::array<bool, 256> MakeFollowed() {
    std::array<bool, 256> f{};
    for (uint8_t b : {kCli, kSti, kHlt, kPopf, kIret, kPopSs, kMovSreg, kFarJump, kFarCall, kFarReturnImmediate,
                      kFarReturn, kGroup5, uint8_t{0x0F}})
        f[b] = true;
    return f;
}
constexpr std::array<bool, 256> kFollowed = MakeFollowed();

// The 386's exceptions in real mode, for one that reaches the BIOS's own
// handler: its name, or nullptr where the vector is not one of them.
const char* exception_name(uint8_t vector) {
    switch (vector) {
        case 0: return "divide error";
        case 1: return "single-step trap";
        case 5: return "BOUND range exceeded";
        case 7: return "coprocessor not available";
        case 8: return "double fault";
        case 12: return "stack fault";
        case 13: return "general protection fault";
        case 16: return "coprocessor error";
        default: return nullptr;
    }
}

}  // namespace

Processor::Processor(Machine& machine, Firmware& firmware, const MemoryView& view)
    : machine_(machine),
      firmware_(firmware),
      view_(view),
      view_identity_(!view.remapped()),
      instruction_time_(machine.config().instruction_time) {
    quiet.followed = kFollowed.data();
    quiet.step = instruction_time_;
}

Processor::~Processor() {
    machine_.set_ram_write_hook({});
    machine_.detach(*this);
}

std::unique_ptr<Processor> Processor::create(Machine& machine, Firmware& firmware, std::string& error,
                                             const ProcessorSetup& setup) {
    if (!machine.ram()) {
        error = "the machine has no RAM for the x86 core";
        return nullptr;
    }
    std::unique_ptr<Processor> p(
        new Processor(machine, firmware, setup.view ? *setup.view : MemoryView(machine.ram())));
    p->core_ = X86Core::create(p->view_, *p, setup.model, error, setup.cold_runs);
    if (!p->core_) return nullptr;
    machine.attach(*p);
    // What the DMA controller writes may be code the core has translated.
    machine.set_ram_write_hook([cpu = p.get()](uint32_t phys, uint32_t count) { cpu->physical_written(phys, count); });
    return p;
}

// Physical memory that the DMA controller (or the machine) wrote: where the
// view shows it, the core drops what it translated from it.
void Processor::physical_written(uint32_t physical, uint32_t count) {
    if (view_identity_) {
        if (physical < MemoryView::kBytes) core_->invalidate(physical, std::min(count, MemoryView::kBytes - physical));
        return;
    }
    const uint64_t end = uint64_t{physical} + count;
    for (uint32_t page = 0; page < MemoryView::kBytes; page += MemoryView::kPageBytes) {
        const uint64_t shown = view_.physical(page);
        const uint64_t from = std::max<uint64_t>(shown, physical),
                       to = std::min<uint64_t>(shown + MemoryView::kPageBytes, end);
        if (from < to)
            core_->invalidate(static_cast<uint32_t>(page + (from - shown)), static_cast<uint32_t>(to - from));
    }
}

// The linear ranges that show the block, as the view maps it, and the
// same seen again above 1 MB; each begins early enough for a store of up
// to four bytes that reaches into it.
void Processor::watch_stores(uint32_t first, uint32_t end) {
    constexpr uint32_t kWidestStore = 4;
    constexpr uint32_t kLinearEnd = MemoryView::kBytes + kSegmentBytes;
    watch_first_ = first;
    watch_end_ = end;
    std::vector<X86Core::Range> ranges;
    for (uint32_t page = 0; first < end && page < kLinearEnd; page += MemoryView::kPageBytes) {
        const uint32_t shown = view_.physical(page);
        const uint32_t from = std::max(shown, first), to = std::min(shown + MemoryView::kPageBytes, end);
        if (from >= to) continue;
        const X86Core::Range r{page + (from - shown), page + (to - shown)};
        if (!ranges.empty() && ranges.back().end == r.first) ranges.back().end = r.end;
        else ranges.push_back(r);
    }
    for (X86Core::Range& r : ranges) r.first = r.first >= kWidestStore - 1 ? r.first - (kWidestStore - 1) : 0;
    core_->watch_stores(ranges);
}

// The bytes of the store that lie in the block, as one stretch. A page of
// the view shows physical bytes in a row.
void Processor::stored(uint32_t address, uint32_t bytes) {
    uint32_t lo = UINT32_MAX, hi = 0;
    for (uint32_t done = 0; done < bytes;) {
        const uint32_t at = address + done;
        const uint32_t length = std::min(bytes - done, MemoryView::kPageBytes - at % MemoryView::kPageBytes);
        const uint32_t phys = view_.physical(at);
        const uint32_t from = std::max(phys, watch_first_), to = std::min(phys + length, watch_end_);
        if (from < to) {
            lo = std::min(lo, from);
            hi = std::max(hi, to);
        }
        done += length;
    }
    if (lo < hi) machine_.cpu_stored(lo, hi - lo);
}

uint16_t Processor::read16(uint16_t segment, uint16_t offset) const {
    return static_cast<uint16_t>(read8(segment, offset) | read8(segment, static_cast<uint16_t>(offset + 1)) << 8);
}

void Processor::invalidate(uint16_t segment, uint16_t offset, size_t count) {
    // Up to the segment's end, and from its start for what wraps.
    const size_t first = std::min<size_t>(count, kSegmentBytes - offset);
    core_->invalidate(linear(segment, offset), static_cast<uint32_t>(first));
    if (count > first) core_->invalidate(linear(segment, 0), static_cast<uint32_t>(count - first));
}

// The firmware's and the loader's writes: the core's translations of those
// bytes go, and a write into the watched DMA block counts as the program's
// store, as a host program's copy into its block does.
void Processor::written(uint16_t segment, uint16_t offset, size_t count) {
    invalidate(segment, offset, count);
    if (watch_first_ == watch_end_) return;
    const size_t first = std::min<size_t>(count, kSegmentBytes - offset);
    stored(linear(segment, offset), static_cast<uint32_t>(first));
    if (count > first) stored(linear(segment, 0), static_cast<uint32_t>(count - first));
}

void Processor::write8(uint16_t segment, uint16_t offset, uint8_t value) {
    *view_.host(linear(segment, offset)) = value;
    written(segment, offset, 1);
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

// A page of the view at a time, wrapping at the segment's end.
void Processor::write_block(uint16_t segment, uint16_t offset, const uint8_t* bytes, size_t count) {
    for (size_t done = 0; done < count;) {
        const auto at = static_cast<uint16_t>(offset + done);
        const uint32_t to = linear(segment, at);
        const size_t length = std::min(
            {count - done, size_t{kSegmentBytes - at}, size_t{MemoryView::kPageBytes - to % MemoryView::kPageBytes}});
        std::memcpy(view_.host(to), bytes + done, length);
        done += length;
    }
    written(segment, offset, count);
}

void Processor::set_registers(const X86Registers& r) {
    core_->set_registers(r);
    flags_unknown_ = true;
    code_segment_unknown_ = true;
}

void Processor::set_caller_flags(uint16_t mask, bool on) {
    const X86Registers r = core_->registers();
    const auto at = static_cast<uint16_t>(r.sp + 4);
    const uint16_t flags = read16(r.ss, at);
    write16(r.ss, at, static_cast<uint16_t>(on ? flags | mask : flags & ~mask));
}

void Processor::exit(int status) {
    ended_ = true;
    outcome_ = Outcome{false, false, status, ""};
}

void Processor::fault(const std::string& what) {
    if (ended_) return;
    ended_ = true;
    outcome_ = Outcome{true, false, 0, what + " at " + at(call_site_)};
}

void Processor::stop(const std::string& what) {
    if (ended_) return;
    ended_ = true;
    outcome_ = Outcome{false, true, 0, what};
}

void Processor::restart_and_raise(uint8_t vector) { raise_after_ = vector; }

std::string Processor::at(FarPtr where) const {
    char text[16];
    std::snprintf(text, sizeof text, "%04X:%04X", where.segment, where.offset);
    return text;
}

// The instruction's bytes, as many as it has.
std::string Processor::instruction_bytes(FarPtr where) const {
    const X86Instruction insn =
        DecodeX86([&](size_t i) { return read8(where.segment, static_cast<uint16_t>(where.offset + i)); });
    std::string text;
    for (size_t i = 0; i < insn.length; ++i) {
        char byte[4];
        std::snprintf(byte, sizeof byte, "%s%02x", i ? " " : "",
                      read8(where.segment, static_cast<uint16_t>(where.offset + i)));
        text += byte;
    }
    return text;
}

FarPtr Processor::here() const {
    const X86Registers r = core_->registers();
    return FarPtr{r.cs, r.ip};
}

FarPtr Processor::located(uint32_t address, uint16_t segment) {
    return FarPtr{segment, static_cast<uint16_t>(address - uint32_t{segment} * 16)};
}

void Processor::interrupts_now(bool enabled) {
    if (if_ && !enabled) if_clear_since_ = machine_.now();
    if_ = enabled;
}

std::string Processor::where() const { return at(located(quiet.last, quiet.last_segment)); }

// Between runs of the core, the instruction last begun is the one it goes on with.
void Processor::note_position() {
    quiet.last_segment = core_->code_segment();
    quiet.last = uint32_t{quiet.last_segment} * 16 + (core_->instruction_pointer() & 0xFFFF);
}

// Only where every look of boundary() would pass until then: the
// processor's state known, no interrupt to take, and the machine's clock
// where the boundary's time is.
void Processor::plan_quiet_boundaries() {
    no_quiet_boundaries();
    if (machine_.realtime() || code_segment_unknown_ || flags_unknown_ || shadow_next_ ||
        (if_ && machine_.interrupt_requested()))
        return;
    Nanos until = std::min(time_limit_, machine_.next_event_due() - instruction_time_);
    if (!if_) until = std::min(until, if_clear_since_ + kHangBound + 1);
    quiet.time = machine_.now();
    quiet.first = uint32_t{code_segment_} * 16;
    quiet.end = std::min(quiet.first + kSegmentBytes, kRomBase);
    quiet.until = until;
}

namespace {

// How many of from, from + step, from + 2 step, ... lie before limit.
uint64_t steps_before(Nanos from, Nanos limit, Nanos step) {
    if (limit <= from) return 0;
    // The difference as unsigned: from may be before power-on and limit never.
    const uint64_t span = static_cast<uint64_t>(limit) - static_cast<uint64_t>(from);
    return (span - 1) / static_cast<uint64_t>(step) + 1;
}

}  // namespace

// Iterations of the loop pass at once only where, one by one, every
// boundary would be quiet and every read's bus cycle would hold no chip's
// event: the time limit, the next event, the hang bound and any interrupt
// all fall after them, so the boundary after them is as it would have been.
uint64_t Processor::repeat_read_loop(const ReadLoop& loop) {
    if (quiet.until == kNoQuietBoundaries || loop.instructions == 0 || loop.first < quiet.first || loop.end > quiet.end)
        return 0;
    for (uint16_t i = 0; i < loop.width; ++i)
        if (!machine_.steady_read(static_cast<uint16_t>(loop.port + i))) return 0;
    const Nanos boundaries = Nanos{loop.instructions} * instruction_time_;
    const Nanos iteration = boundaries + Nanos{loop.width} * Clock::kIoCycle;
    // An iteration's last boundary, its IN's, is the latest of its boundaries;
    // its reads end with it.
    const uint64_t quiet_ones = steps_before(quiet.time + boundaries - instruction_time_, quiet.until, iteration);
    const uint64_t uneventful = steps_before(quiet.time + iteration, machine_.next_event_due(), iteration);
    const uint64_t k = std::min({loop.most, quiet_ones, uneventful});
    if (k == 0) return 0;
    machine_.advance_cpu(static_cast<Nanos>(k) * iteration);
    quiet.time = machine_.now();
    // As after the iteration before this IN: its jump was the boundary before.
    quiet.previous = loop.back;
    quiet.previous_segment = code_segment_;
    repeated_iterations_ += k;
    return k;
}

// The boundaries that are not quiet.
bool Processor::at_boundary(uint32_t address, uint32_t length) {
    settle_time();
    no_quiet_boundaries();
    const bool stop = boundary(address, length);
    if (!stop) plan_quiet_boundaries();
    return stop;
}

// Everything the processor does between two instructions: the firmware's
// entries, a waiting interrupt request, the bounds, and what the next
// instruction does to the interrupt flag, the shadow and the trace.
bool Processor::boundary(uint32_t address, uint32_t length) {
    // The same boundary again, after the core stopped there: still the same instruction.
    if (address != quiet.last) {
        quiet.previous = quiet.last;
        quiet.previous_segment = quiet.last_segment;
        quiet.last = address;
    }
    if (address >= kRomBase && address < kRomEnd) {
        quiet.last_segment = core_->code_segment();
        if (address == kServiceWait) return requested(Request::service_wait);
        const bool entry = address >= kFirmwareBase && address < kFirmwareBase + 256 * kFirmwareStride &&
                           (address - kFirmwareBase) % kFirmwareStride == 0;
        return requested(entry ? Request::firmware : Request::rom);
    }
    if (code_segment_unknown_) {
        code_segment_ = core_->code_segment();
        code_segment_unknown_ = false;
    }
    quiet.last_segment = code_segment_;
    // The core knows no length for an instruction it refuses.
    const uint32_t bytes = length <= kMaxInstructionBytes ? length : 1;
    if (address - uint32_t{code_segment_} * 16 + bytes > kSegmentBytes) return requested(Request::past_segment);
    if (flags_unknown_) {
        interrupts_now(core_->flags() & kInterrupt);
        flags_unknown_ = false;
    }
    // Before the interrupts: a storm of them must not outlast the limit.
    if (machine_.now() >= time_limit_) return requested(Request::time_limit);
    if (if_ && !shadow_next_ && machine_.interrupt_requested()) return requested(Request::interrupt);
    if (!if_ && machine_.now() - if_clear_since_ > kHangBound) return requested(Request::hang);
    shadow_next_ = false;
    uint32_t at = 0;
    uint8_t op = *view_.host(address);
    while (x86_detail::IsPrefix(op) && at + 1 < kMaxInstructionBytes) op = *view_.host(address + ++at);
    if (kFollowed[op] && special_instruction(address + at, op)) return requested(Request::cr0_write);
    machine_.advance_cpu(instruction_time_);
    return false;
}

// What the instruction whose opcode op is at address (after its prefixes)
// does that the processor follows: true for a write of CR0, which the
// processor lets through itself.
bool Processor::special_instruction(uint32_t address, uint8_t op) {
    const auto byte = [&](uint32_t i) { return *view_.host(address + i); };
    constexpr uint32_t at = 0;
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
            code_segment_unknown_ = true;
            break;
        case kPopSs: shadow_next_ = true; break;
        case kMovSreg:
            if (((byte(at + 1) >> 3) & 7) == kSsRegisterField) shadow_next_ = true;
            break;
        case kFarJump:
        case kFarCall:
        case kFarReturnImmediate:
        case kFarReturn: code_segment_unknown_ = true; break;
        case kGroup5: {
            const int reg = (byte(at + 1) >> 3) & 7;
            if (reg == kGroup5FarCall || reg == kGroup5FarJump) code_segment_unknown_ = true;
            break;
        }
        case 0x0F: {
            const int reg = (byte(at + 2) >> 3) & 7;
            const bool cr0 =
                (byte(at + 1) == kMovToControl && reg == kControl0) || (byte(at + 1) == kGroup7 && reg == kGroup7Lmsw);
            if (cr0 && !cr0_write_allowed_) return true;
            break;
        }
        default: break;
    }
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
    code_segment_unknown_ = true;
    interrupts_now(false);
    flags_unknown_ = false;
    shadow_next_ = false;
}

void Processor::hardware_interrupt() {
    X86Registers r = core_->registers();
    call_site_ = FarPtr{r.cs, r.ip};
    const uint8_t vector = machine_.acknowledge_interrupt();
    take(vector, r);
    const uint32_t frame = linear(r.ss, r.sp);
    forget_overwritten_frames(frame);
    if (hardware_frames_.size() >= kMaxInterruptFrames) {
        stop("interrupt routines nested deeper than a 64 KB stack holds");
        return;
    }
    hardware_frames_.push_back(frame);
}

// A frame that the new one overlaps can no longer be returned through: its
// routine dropped it (ADD SP, 6) or its stack wrapped over it.
void Processor::forget_overwritten_frames(uint32_t frame) {
    for (size_t i = hardware_frames_.size(); i-- > 0;) {
        const uint32_t older = hardware_frames_[i];
        if (older + kFrameBytes > frame && frame + kFrameBytes > older) {
            hardware_frames_.erase(hardware_frames_.begin() + static_cast<std::ptrdiff_t>(i));
            machine_.interrupt_abandoned(i);
        }
    }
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
    if (exception_without_handler(vector, back > 0)) return;
    take(vector, r);
}

// An exception that the program left to the BIOS, which has no handler for
// it (vectors 08h-0Fh are the hardware interrupts' on a PC): named, where
// it happened.
bool Processor::exception_without_handler(uint8_t vector, bool software) {
    const char* name = exception_name(vector);
    if (software || !name) return false;
    if (machine_.get_vector(vector) != Bios::handler(vector)) return false;
    std::string what = name;
    if (vector == 13 && DecodeX86([&](size_t i) {
                            return read8(call_site_.segment, static_cast<uint16_t>(call_site_.offset + i));
                        }).too_long)
        what += ": an instruction longer than 15 bytes";
    fault(what);
    return true;
}

// A 386 refuses the instruction; the core also reports a software INT 6
// (whose vector is the invalid opcode's) this way, which is an interrupt.
void Processor::invalid_instruction() {
    call_site_ = here();
    const X86Instruction insn =
        DecodeX86([&](size_t i) { return read8(call_site_.segment, static_cast<uint16_t>(call_site_.offset + i)); });
    const bool int6 =
        insn.map == X86Instruction::Map::one_byte && insn.opcode == kIntImmediate &&
        read8(call_site_.segment, static_cast<uint16_t>(call_site_.offset + insn.length - 1)) == kInvalidOpcodeVector;
    if (!int6 || insn.lock) {
        fault("invalid instruction " + instruction_bytes(call_site_));
        return;
    }
    X86Registers r = core_->registers();
    r.ip = static_cast<uint16_t>(r.ip + insn.length);
    core_->set_registers(r);
    software_interrupt(kInvalidOpcodeVector);
}

// Execution reached offset ip of CS, past FFFFh, after the instruction at
// where (a jump, or the last one below FFFFh); or the instruction at ip
// runs past FFFFh.
void Processor::past_segment(uint32_t ip, FarPtr where) {
    call_site_ = where;
    if (ip < kSegmentBytes) {
        fault("general protection fault: the instruction runs past offset FFFFh of the code segment");
        return;
    }
    char text[96];
    std::snprintf(text, sizeof text, "general protection fault: execution at offset %Xh, past the code segment's end",
                  ip);
    fault(text);
}

// The instruction writes CR0: it runs alone, and a real-mode CR0 is all it
// may leave.
void Processor::write_cr0() {
    const FarPtr writer = located(quiet.last, quiet.last_segment);
    cr0_write_allowed_ = true;
    const X86Core::Stop after = core_->run(1);
    settle_time();
    no_quiet_boundaries();
    cr0_write_allowed_ = false;
    if (core_->control_register0() & (kCr0ProtectionEnable | kCr0Paging)) {
        call_site_ = writer;
        fault("the program switched the CPU to protected mode or paging, which tvdos does not provide");
        return;
    }
    if (after != X86Core::Stop::count) handle(after);
}

void Processor::enter_firmware() {
    // A program can make the handlers lead back into themselves (its
    // termination address at INT 20h's entry, say). No time passes there, so
    // neither the time limit nor a signal's bound would end it.
    if (core_->executed() != executed_at_entry_) {
        executed_at_entry_ = core_->executed();
        entries_in_a_row_ = 0;
    } else if (++entries_in_a_row_ >= kMaxFirmwareEntriesInARow) {
        return stop("the BIOS's and DOS's handlers led back into themselves 65536 times without an instruction between");
    }
    const FarPtr entry = here();
    const auto vector = static_cast<uint8_t>((linear(entry.segment, entry.offset) - kFirmwareBase) / kFirmwareStride);
    raise_after_ = -1;
    pending_time_ = 0;
    pending_done_ = {};
    chain_to_ = -1;
    firmware_.call(vector, *this);
    if (ended_) return;
    // The BIOS's handlers that end with an INT take no time of their own.
    if (chain_to_ >= 0) return chain(static_cast<uint8_t>(chain_to_));
    if (pending_time_ > 0 && !machine_.realtime()) return begin_wait();
    if (pending_done_) std::exchange(pending_done_, {})();
    finish_service(raise_after_);
}

void Processor::take_time(Nanos duration, std::function<void()> done) {
    pending_time_ += duration;
    if (!done) return;
    if (!pending_done_) {
        pending_done_ = std::move(done);
        return;
    }
    pending_done_ = [first = std::move(pending_done_), then = std::move(done)] {
        first();
        then();
    };
}

// The handler's frame stays on the stack while the processor waits in the
// ROM with interrupts enabled; a routine's IRET comes back to the wait.
void Processor::begin_wait() {
    if (waits_.size() >= kMaxInterruptFrames) return stop("services nested deeper than a 64 KB stack holds");
    X86Registers r = core_->registers();
    const bool caller_interrupts = read16(r.ss, static_cast<uint16_t>(r.sp + 4)) & kInterrupt;
    waits_.push_back(Wait{machine_.now() + pending_time_, std::exchange(pending_done_, {}), raise_after_, call_site_,
                          caller_interrupts, if_clear_since_});
    r.cs = Bios::kSegment;
    r.ip = kServiceWaitOffset;
    r.flags = static_cast<uint16_t>(r.flags | kInterrupt);
    set_registers(r);
    interrupts_now(true);
    flags_unknown_ = false;
}

void Processor::service_wait() {
    if (waits_.empty()) {
        call_site_ = located(quiet.last, quiet.last_segment);
        return fault("the program ran into the BIOS's ROM, which holds no code there");
    }
    interrupts_now(true);
    const Nanos until = waits_.back().until;
    while (machine_.now() < until) {
        if (machine_.now() >= time_limit_) return stop(time_limit_reached());
        if (machine_.interrupt_requested()) return hardware_interrupt();
        machine_.halt_until_interrupt(true, std::min(until, time_limit_) - machine_.now());
    }
    end_wait();
}

void Processor::end_wait() {
    Wait wait = std::move(waits_.back());
    waits_.pop_back();
    if (wait.done) wait.done();
    if (ended_) return;
    call_site_ = wait.call_site;
    finish_service(wait.raise_after);
    if (!wait.caller_interrupts) {
        if_ = false;
        if_clear_since_ = wait.if_clear_since;
    }
}

void Processor::finish_service(int raise_after) {
    firmware_iret();
    if (raise_after >= 0) {
        X86Registers after = core_->registers();
        after.ip = call_site_.offset;
        after.cs = call_site_.segment;
        take(static_cast<uint8_t>(raise_after), after);
    }
    // Time inside a service counts as the program's, but for a wait for the
    // user, which DOS makes with interrupts enabled.
    if (waited_for_input_) if_clear_since_ = machine_.now();
    waited_for_input_ = false;
}

// A handler's closing INT n and IRET: the program's handler of vector n runs
// on the frame that the ROM's handler was entered with, and its IRET returns
// to the interrupted program at once. That is one frame fewer on the stack
// than the ROM's own INT would push, to the same end.
void Processor::chain(uint8_t n) {
    X86Registers r = core_->registers();
    const FarPtr to = vector(n);
    r.cs = to.segment;
    r.ip = to.offset;
    set_registers(r);
}

void Processor::firmware_iret() {
    X86Registers r = core_->registers();
    note_iret(r);
    r.ip = read16(r.ss, r.sp);
    r.cs = read16(r.ss, static_cast<uint16_t>(r.sp + 2));
    r.flags = static_cast<uint16_t>(read16(r.ss, static_cast<uint16_t>(r.sp + 4)) | kReserved);
    r.sp = static_cast<uint16_t>(r.sp + 6);
    set_registers(r);
}

// The machine stops at a HLT that hangs a real PC; one that waits must be
// ended by an interrupt within the hang bound, or by the run's time limit.
// Inside a routine it waits too: a line of higher priority, or any after
// the routine's end of interrupt, ends it.
void Processor::halt() {
    const X86Registers r = core_->registers();
    if (!(r.flags & kInterrupt)) return stop("the CPU halted with interrupts disabled");
    const Nanos left = time_limit_ - machine_.now();
    if (left <= 0) return stop(time_limit_reached());
    if (!machine_.halt_until_interrupt(true, std::min(kHangBound, left))) {
        if (left <= kHangBound) return stop(time_limit_reached());
        return stop(in_routine() ? "the CPU halted inside an interrupt routine and no interrupt came for 2 s"
                                 : "the CPU halted and no interrupt came for 2 s");
    }
    interrupts_now(true);
    hardware_interrupt();
}

std::string Processor::time_limit_reached() const {
    char text[64];
    std::snprintf(text, sizeof text, "the run reached its time limit of %g s", static_cast<double>(time_limit_) / 1e9);
    return text;
}

void Processor::handle_boundary() {
    switch (request_) {
        case Request::firmware: enter_firmware(); break;
        case Request::interrupt: hardware_interrupt(); break;
        case Request::hang: stop("the CPU ran with interrupts disabled for 2 s"); break;
        case Request::time_limit: stop(time_limit_reached()); break;
        case Request::rom:
            call_site_ = located(quiet.last, quiet.last_segment);
            fault("the program ran into the BIOS's ROM, which holds no code there");
            break;
        case Request::past_segment: {
            const uint32_t ip = quiet.last - uint32_t{code_segment_} * 16;
            past_segment(ip, ip >= kSegmentBytes ? located(quiet.previous, quiet.previous_segment)
                                                 : FarPtr{code_segment_, static_cast<uint16_t>(ip)});
            break;
        }
        case Request::cr0_write: write_cr0(); break;
        case Request::service_wait: service_wait(); break;
        case Request::none: break;
    }
}

void Processor::handle(X86Core::Stop stop) {
    switch (stop) {
        case X86Core::Stop::count: break;
        case X86Core::Stop::boundary: handle_boundary(); break;
        case X86Core::Stop::halt: halt(); break;
        case X86Core::Stop::interrupt: software_interrupt(core_->vector()); break;
        case X86Core::Stop::invalid_instruction: invalid_instruction(); break;
        case X86Core::Stop::memory_fault: {
            // Real mode reaches past 1 MB only with an offset past FFFFh,
            // which a 386 refuses.
            const uint32_t eip = core_->instruction_pointer();
            if (eip >= kSegmentBytes) {
                past_segment(eip, located(quiet.last, quiet.last_segment));
                break;
            }
            call_site_ = here();
            fault("general protection fault: a memory operand past offset FFFFh of its segment");
            break;
        }
        case X86Core::Stop::core_failed:
            call_site_ = here();
            fault("the x86 core could not go on (no memory for it)");
            break;
    }
}

Processor::Outcome Processor::run() {
    while (!ended_) {
        request_ = Request::none;
        const X86Core::Stop stop = core_->run(kSlice);
        settle_time();
        no_quiet_boundaries();
        handle(stop);
        if (ended_) break;
        note_position();
        firmware_.poll_host(*this);
    }
    return outcome_;
}

}  // namespace sim
