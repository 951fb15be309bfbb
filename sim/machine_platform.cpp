// The platform operations that hw/hw.h reaches the machine through, the bus
// cycle that they and the x86 core share, and the halts.
#include <algorithm>

#include "sim/machine.h"

namespace sim {

// Without a device thread nothing else runs the chips: an access is the bus
// cycle, one I/O cycle of time, and a look for a request.
uint8_t Machine::port_read_with_care(uint16_t port) {
    if (realtime_.threaded()) return port_read_realtime(port);
    if (board_.stores().moved()) watch_stores();
    return read_cycle(port);
}

void Machine::port_write(uint16_t port, uint8_t value) {
    if (realtime_.threaded()) return port_write_realtime(port, value);
    if (board_.stores().moved()) watch_stores();
    write_cycle(port, value);
}

uint8_t Machine::end_read_cycle(uint8_t value) {
    clock_.bus_cycle();
    take_interrupts();
    return value;
}

uint8_t Machine::take_interrupts_after_read(uint8_t value) {
    take_interrupts();
    return value;
}

uint8_t Machine::read_cycle(uint16_t port) {
    last_.read_begun(port);
    const uint8_t value = board_.read(port);
    last_.read_done(port, value);
    trace_.record(clock_.now(), TraceKind::in, port, value);
    clock_.bus_cycle();
    take_interrupts();
    return value;
}

// The masks that the program's write changed count for the close; the
// BIOS's handlers write on its behalf.
inline void Machine::write_cycle(uint16_t port, uint8_t value) {
    trace_.record(clock_.now(), TraceKind::out, port, value);
    last_.written(port, value);
    const std::array<uint8_t, 2> imr = board_.pic_masks();
    const uint8_t dma = board_.dma_masks();
    board_.write(port, value);
    if (!bios_.running()) {
        const std::array<uint8_t, 2> now = board_.pic_masks();
        checker_.program_changed_masks({static_cast<uint8_t>(imr[0] ^ now[0]), static_cast<uint8_t>(imr[1] ^ now[1])},
                                       static_cast<uint8_t>(dma ^ board_.dma_masks()));
    }
    follow_dma_block();
    clock_.bus_cycle();
    take_interrupts();
}

void Machine::follow_dma_block() {
    if (!cpu_) return;
    StoreWatch::Block block;
    const std::optional<StoreWatch::Block> open = board_.open_block();
    if (open && (checker_.active() || trace_.enabled())) block = *open;
    if (block == cpu_watched_) return;
    cpu_watched_ = block;
    cpu_->watch_stores(block.first, block.end);
}

// Under the real-time clock an access starts at the host's time or when the
// one before it ended, and takes its I/O cycle all the same; what that puts
// the machine ahead of the host is slept off outside the lock.
uint8_t Machine::port_read_realtime(uint16_t port) {
    Nanos debt = 0;
    uint8_t value = 0;
    {
        std::lock_guard lock(realtime_.mutex());
        if (board_.stores().moved()) watch_stores();
        const Nanos host = realtime_.catch_up();
        value = read_cycle(port);
        debt = realtime_.bus_debt(cpu_->in_routine(), host);
    }
    realtime_.pay_bus_debt(debt);
    return value;
}

void Machine::port_write_realtime(uint16_t port, uint8_t value) {
    Nanos debt = 0;
    {
        std::lock_guard lock(realtime_.mutex());
        if (board_.stores().moved()) watch_stores();
        const Nanos host = realtime_.catch_up();
        write_cycle(port, value);
        realtime_.wake_device_if_sooner(cpu_->in_routine());
        debt = realtime_.bus_debt(cpu_->in_routine(), host);
    }
    realtime_.pay_bus_debt(debt);
}

// With a trace every store shows; without one only stores into the DMA
// block can make a finding, so only the block is compared: most of a long
// play's cost otherwise.
void Machine::watch_stores() {
    if (!checker_.active() && !trace_.enabled()) return;
    StoreWatch& stores = board_.stores();
    if (!stores.look(clock_.now())) return;
    const bool everything = trace_.enabled();
    if (!everything && !board_.dma_routed()) return;
    const auto spans = everything ? stores.scan_all() : stores.scan_block(board_.routed_block());
    if (spans.empty()) return;
    const auto place = board_.dma_place();
    for (const MemoryWatch::Span& span : spans) {
        if (everything) trace_.record_mem(clock_.now(), span.phys, span.length);
        if (place) checker_.store(span, *place);
    }
}

void Machine::disable_interrupts() {
    RealTime::Lock lock(realtime_);
    watch_stores();
    trace_.record(clock_.now(), TraceKind::cli);
    host_cpu_->set_interrupt_flag(false);
}

void Machine::enable_interrupts() {
    RealTime::Lock lock(realtime_);
    watch_stores();
    trace_.record(clock_.now(), TraceKind::sti);
    host_cpu_->set_interrupt_flag(true);
    if (realtime_.threaded()) realtime_.catch_up();
    take_interrupts();
}

FarPtr Machine::get_vector(uint8_t n) const {
    RealTime::Lock lock(realtime_);
    return cpu_->vector(n);
}

void Machine::set_vector(uint8_t n, FarPtr p) {
    RealTime::Lock lock(realtime_);
    checker_.program_set_vector(n);
    cpu_->set_vector(n, p);
}

FarPtr Machine::routine_address(Routine routine) {
    RealTime::Lock lock(realtime_);
    return host_cpu_->address_of(routine);
}

std::optional<uint32_t> Machine::physical_of(const volatile void* host) const {
    RealTime::Lock lock(realtime_);
    return board_.memory().physical_of(host);
}

// Reading the clock takes one I/O cycle, as a bus access does.
uint32_t Machine::millis() {
    Nanos debt = 0;
    uint32_t ms = 0;
    {
        RealTime::Lock lock(realtime_);
        watch_stores();
        const Nanos host = realtime_.threaded() ? realtime_.catch_up() : 0;
        clock_.bus_cycle();
        take_interrupts();
        ms = static_cast<uint32_t>(static_cast<uint64_t>(clock_.now() / 1'000'000));
        if (realtime_.threaded()) debt = realtime_.bus_debt(cpu_->in_routine(), host);
    }
    realtime_.pay_bus_debt(debt);
    return ms;
}

// ---- halts ---------------------------------------------------------------------

namespace {
constexpr const char* kHaltDisabled = "the CPU halted with interrupts disabled";
constexpr const char* kHaltInRoutine = "the CPU halted inside an interrupt routine and no interrupt came for 2 s";
}  // namespace

// A real HLT with interrupts disabled never ends: the machine stops there,
// whichever CPU executed the HLT.
void Machine::stop_if_halt_hangs(bool interrupt_flag) {
    if (!interrupt_flag) fault(kHaltDisabled);
}

void Machine::halt() {
    std::unique_lock lock(realtime_.mutex(), std::defer_lock);
    if (realtime_.threaded()) lock.lock();
    watch_stores();
    trace_.record(clock_.now(), TraceKind::hlt);
    stop_if_halt_hangs(host_cpu_->interrupt_flag());
    if (host_cpu_->in_routine()) halt_in_routine();
    else if (realtime_.threaded()) halt_realtime(lock);
    else if (halt_virtual(kHaltBound)) take_interrupts();
}

// STI's shadow covers the HLT: a request that was waiting is taken only once
// the CPU halts, and it ends the halt at once.
void Machine::enable_interrupts_and_halt() {
    std::unique_lock lock(realtime_.mutex(), std::defer_lock);
    if (realtime_.threaded()) lock.lock();
    watch_stores();
    trace_.record(clock_.now(), TraceKind::sti);
    host_cpu_->set_interrupt_flag(true);
    trace_.record(clock_.now(), TraceKind::hlt);
    if (host_cpu_->in_routine()) {
        if (!take_interrupts()) halt_in_routine();
    } else if (realtime_.threaded()) {
        halt_realtime(lock);
    } else if (!take_interrupts() && halt_virtual(kHaltBound)) {
        take_interrupts();
    }
}

// Inside a routine, with interrupts enabled, the CPU waits as anywhere for a
// request that the controllers let through: a line of higher priority than
// those in service, or any once the routine has ended its interrupt. One
// that nothing ends within the bound holds its lines in service for good.
void Machine::halt_in_routine() {
    if (!halt_until_interrupt(true, kHangBound)) fault(kHaltInRoutine);
    take_interrupts();
}

// Nothing can interrupt before the next line event: the halt goes there.
bool Machine::halt_virtual(Nanos bound) {
    const Nanos limit = clock_.now() + bound;
    while (!board_.interrupt_requested()) {
        if (clock_.now() >= limit) return false;
        clock_.advance_to(std::min(limit, std::max(clock_.next_line_event(), clock_.now() + 1)));
    }
    return true;
}

// Blocks without spinning until an interrupt is taken.
void Machine::halt_realtime(std::unique_lock<std::recursive_mutex>& lock) {
    realtime_.halt_main_line(lock, [this] { return take_interrupts(); });
}

bool Machine::halt_until_interrupt(bool interrupt_flag, Nanos bound) {
    stop_if_halt_hangs(interrupt_flag);
    if (!realtime()) return halt_virtual(bound);
    return realtime_.run_until_request(bound, [this] { return board_.interrupt_requested(); });
}

}  // namespace sim
