// The platform operations that hw/hw.h reaches the machine through, and the
// CPU's side of an interrupt: the acknowledge, the routine, the BIOS's default
// handlers.
#include "sim/machine.h"
#include "sim/pc_at.h"

namespace sim {

using namespace pc_at;

uint8_t Machine::port_read(uint16_t port) {
    std::lock_guard lock(mutex_);
    sync();
    const uint8_t value = bus_.read(port);
    trace_.record(now_, TraceKind::in, port, value);
    end_of_operation(kIoCycle);
    return value;
}

void Machine::port_write(uint16_t port, uint8_t value) {
    std::lock_guard lock(mutex_);
    sync();
    trace_.record(now_, TraceKind::out, port, value);
    bus_.write(port, value);
    end_of_operation(kIoCycle);
    // A write may have started the codec: the device thread must plan anew.
    if (realtime()) changed_.notify_all();
}

void Machine::disable_interrupts() {
    std::lock_guard lock(mutex_);
    trace_.record(now_, TraceKind::cli);
    cpu_.set_interrupt_flag(false);
}

void Machine::enable_interrupts() {
    std::lock_guard lock(mutex_);
    trace_.record(now_, TraceKind::sti);
    cpu_.set_interrupt_flag(true);
    sync();
    dispatch_interrupts();
}

void Machine::halt() {
    std::unique_lock lock(mutex_);
    trace_.record(now_, TraceKind::hlt);
    // With interrupts disabled a real HLT never ends.
    if (!cpu_.interrupt_flag() || cpu_.in_routine()) return;
    halt_locked(lock);
}

// STI's shadow covers the HLT: a request that was waiting is taken only once
// the CPU halts, and it ends the halt at once.
void Machine::enable_interrupts_and_halt() {
    std::unique_lock lock(mutex_);
    trace_.record(now_, TraceKind::sti);
    cpu_.set_interrupt_flag(true);
    trace_.record(now_, TraceKind::hlt);
    if (cpu_.in_routine()) return;
    sync();
    if (dispatch_interrupts()) return;
    halt_locked(lock);
}

void Machine::halt_locked(std::unique_lock<std::recursive_mutex>& lock) {
    if (realtime()) {
        halt_realtime(lock);
        return;
    }
    const Nanos limit = now_ + kHaltBound;
    while (now_ < limit) {
        advance_to(std::min(limit, std::max(next_event(), now_ + 1)));
        if (dispatch_interrupts()) return;
    }
}

// Blocks without spinning until the device thread has taken an interrupt.
void Machine::halt_realtime(std::unique_lock<std::recursive_mutex>& lock) {
    sync();
    if (dispatch_interrupts()) return;
    const uint64_t seen = interrupts_taken_;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::nanoseconds(kHaltBound);
    changed_.wait_until(lock, deadline, [&] { return interrupts_taken_ != seen || stopping_; });
}

FarPtr Machine::get_vector(uint8_t n) const {
    std::lock_guard lock(mutex_);
    return cpu_.vector(n);
}

void Machine::set_vector(uint8_t n, FarPtr p) {
    std::lock_guard lock(mutex_);
    cpu_.set_vector(n, p);
}

FarPtr Machine::routine_address(Routine routine) {
    std::lock_guard lock(mutex_);
    return cpu_.address_of(routine);
}

std::optional<uint32_t> Machine::physical_of(const volatile void* host) const {
    std::lock_guard lock(mutex_);
    return memory_.physical_of(host);
}

uint32_t Machine::millis() {
    std::lock_guard lock(mutex_);
    end_of_operation(kIoCycle);
    return static_cast<uint32_t>(static_cast<uint64_t>(now_ / 1'000'000));
}

// ---- interrupts --------------------------------------------------------------

bool Machine::dispatch_interrupts() {
    bool taken = false;
    while (cpu_.interrupt_flag() && !cpu_.in_routine() && master_.int_output()) {
        const I8259::Ack ack = master_.acknowledge();
        const uint8_t vector = ack.cascade ? slave_.acknowledge().vector : ack.vector;
        enter_interrupt(vector);
        ++interrupts_taken_;
        taken = true;
    }
    return taken;
}

void Machine::enter_interrupt(uint8_t vector) {
    if (!cpu_.enter()) return;
    trace_.record(now_, TraceKind::int_enter, 0, vector);
    const FarPtr handler = cpu_.vector(vector);
    if (Routine routine = cpu_.routine_at(handler)) routine();
    else if (handler == Cpu::bios_handler(vector)) bios_interrupt(vector);
    // Anything else is taken as a bare IRET.
    trace_.record(now_, TraceKind::iret);
    cpu_.iret();
}

// The BIOS's default handler of a hardware line: it ends the interrupt at each
// controller that has one in service, as a spurious one leaves none.
void Machine::bios_interrupt(uint8_t vector) {
    const bool on_master = vector >= kMasterVectorBase && vector < kMasterVectorBase + 8;
    const bool on_slave = vector >= kSlaveVectorBase && vector < kSlaveVectorBase + 8;
    if (!on_master && !on_slave) return;
    const uint8_t bit = static_cast<uint8_t>(1u << (vector & 7));
    if (on_slave) {
        port_write(kPicSlavePorts, kOcw3ReadIsr);
        if (port_read(kPicSlavePorts) & bit) port_write(kPicSlavePorts, kNonSpecificEoi);
        port_write(kPicMasterPorts, kNonSpecificEoi);
        return;
    }
    port_write(kPicMasterPorts, kOcw3ReadIsr);
    if (port_read(kPicMasterPorts) & bit) port_write(kPicMasterPorts, kNonSpecificEoi);
}

}  // namespace sim
