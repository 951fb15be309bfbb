// The platform operations that hw/hw.h reaches the machine through, and the
// CPU's side of an interrupt: the acknowledge, the routine, the BIOS's default
// handlers.
#include "sim/machine.h"
#include "sim/pc_at.h"

namespace sim {

using namespace pc_at;

// Without a device thread nothing else runs the chips: an access is the bus
// cycle, one I/O cycle of time, and a look for a request.
uint8_t Machine::port_read(uint16_t port) {
    if (threaded_) return port_read_realtime(port);
    const uint8_t value = bus_.read(port);
    trace_.record(now_, TraceKind::in, port, value);
    advance_to(now_ + kIoCycle);
    take_interrupts();
    return value;
}

void Machine::port_write(uint16_t port, uint8_t value) {
    if (threaded_) return port_write_realtime(port, value);
    trace_.record(now_, TraceKind::out, port, value);
    bus_.write(port, value);
    advance_to(now_ + kIoCycle);
    take_interrupts();
}

// Under the real-time clock an access starts at the host's time or when the
// one before it ended, and takes its I/O cycle all the same; what that puts
// the machine ahead of the host is slept off outside the lock.
uint8_t Machine::port_read_realtime(uint16_t port) {
    Nanos debt = 0;
    uint8_t value = 0;
    {
        std::lock_guard lock(mutex_);
        catch_up();
        value = bus_.read(port);
        trace_.record(now_, TraceKind::in, port, value);
        advance_to(now_ + kIoCycle);
        take_interrupts();
        debt = bus_debt();
    }
    pay_bus_debt(debt);
    return value;
}

void Machine::port_write_realtime(uint16_t port, uint8_t value) {
    Nanos debt = 0;
    {
        std::lock_guard lock(mutex_);
        catch_up();
        trace_.record(now_, TraceKind::out, port, value);
        bus_.write(port, value);
        advance_to(now_ + kIoCycle);
        take_interrupts();
        wake_device_if_sooner();
        debt = bus_debt();
    }
    pay_bus_debt(debt);
}

void Machine::disable_interrupts() {
    Lock lock(*this);
    trace_.record(now_, TraceKind::cli);
    cpu_.set_interrupt_flag(false);
}

void Machine::enable_interrupts() {
    Lock lock(*this);
    trace_.record(now_, TraceKind::sti);
    cpu_.set_interrupt_flag(true);
    if (threaded_) catch_up();
    take_interrupts();
}

void Machine::halt() {
    std::unique_lock lock(mutex_, std::defer_lock);
    if (threaded_) lock.lock();
    trace_.record(now_, TraceKind::hlt);
    // With interrupts disabled a real HLT never ends.
    if (!cpu_.interrupt_flag() || cpu_.in_routine()) return;
    if (threaded_) halt_realtime(lock);
    else halt_virtual();
}

// STI's shadow covers the HLT: a request that was waiting is taken only once
// the CPU halts, and it ends the halt at once.
void Machine::enable_interrupts_and_halt() {
    std::unique_lock lock(mutex_, std::defer_lock);
    if (threaded_) lock.lock();
    trace_.record(now_, TraceKind::sti);
    cpu_.set_interrupt_flag(true);
    trace_.record(now_, TraceKind::hlt);
    if (cpu_.in_routine()) return;
    if (threaded_) halt_realtime(lock);
    else if (!take_interrupts()) halt_virtual();
}

// Nothing can interrupt before the next line event: the halt goes there.
void Machine::halt_virtual() {
    const Nanos limit = now_ + kHaltBound;
    while (now_ < limit) {
        advance_to(std::min(limit, std::max(next_line_event(), now_ + 1)));
        if (take_interrupts()) return;
    }
}

// Blocks without spinning until the device thread has taken an interrupt.
void Machine::halt_realtime(std::unique_lock<std::recursive_mutex>& lock) {
    catch_up();
    if (take_interrupts()) return;
    if (!main_line_raised_) raise_main_line();
    const uint64_t seen = interrupts_taken_;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::nanoseconds(kRealtimeHaltBound);
    taken_.wait_until(lock, deadline, [&] { return interrupts_taken_ != seen || stopping_; });
}

FarPtr Machine::get_vector(uint8_t n) const {
    Lock lock(*this);
    return cpu_.vector(n);
}

void Machine::set_vector(uint8_t n, FarPtr p) {
    Lock lock(*this);
    cpu_.set_vector(n, p);
}

FarPtr Machine::routine_address(Routine routine) {
    Lock lock(*this);
    return cpu_.address_of(routine);
}

std::optional<uint32_t> Machine::physical_of(const volatile void* host) const {
    Lock lock(*this);
    return memory_.physical_of(host);
}

// Reading the clock takes one I/O cycle, as a bus access does.
uint32_t Machine::millis() {
    Nanos debt = 0;
    uint32_t ms = 0;
    {
        Lock lock(*this);
        if (threaded_) catch_up();
        advance_to(now_ + kIoCycle);
        take_interrupts();
        ms = static_cast<uint32_t>(static_cast<uint64_t>(now_ / 1'000'000));
        if (threaded_) debt = bus_debt();
    }
    pay_bus_debt(debt);
    return ms;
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
