// The platform operations that hw/hw.h reaches the machine through, and the
// CPU's side of an interrupt: the acknowledge, the routine, the BIOS's default
// handlers.
#include <algorithm>
#include <cstdio>

#include "sim/machine.h"
#include "sim/pc_at.h"

namespace sim {

using namespace pc_at;

// Without a device thread nothing else runs the chips: an access is the bus
// cycle, one I/O cycle of time, and a look for a request.
uint8_t Machine::port_read(uint16_t port) {
    if (threaded_) return port_read_realtime(port);
    if (dma_moved_) watch_stores();
    return read_cycle(port);
}

void Machine::port_write(uint16_t port, uint8_t value) {
    if (threaded_) return port_write_realtime(port, value);
    if (dma_moved_) watch_stores();
    write_cycle(port, value);
}

// The bus cycle itself, under either clock: the access, its trace line, its
// time, and a look for a request.
inline uint8_t Machine::read_cycle(uint16_t port) {
    last_ = kAccessMade | port;
    const uint8_t value = bus_.read(port);
    last_ = kAccessMade | kAccessDone | uint32_t{value} << 16 | port;
    trace_.record(now_, TraceKind::in, port, value);
    advance_to(now_ + kIoCycle);
    take_interrupts();
    return value;
}

inline void Machine::write_cycle(uint16_t port, uint8_t value) {
    trace_.record(now_, TraceKind::out, port, value);
    last_ = kAccessMade | kAccessWrite | kAccessDone | uint32_t{value} << 16 | port;
    const uint8_t imr0 = master_.mask(), imr1 = slave_.mask(), dma = dma_masks();
    bus_.write(port, value);
    note_touched(imr0, imr1, dma);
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
        if (dma_moved_) watch_stores();
        catch_up();
        value = read_cycle(port);
        debt = bus_debt();
    }
    pay_bus_debt(debt);
    return value;
}

void Machine::port_write_realtime(uint16_t port, uint8_t value) {
    Nanos debt = 0;
    {
        std::lock_guard lock(mutex_);
        if (dma_moved_) watch_stores();
        catch_up();
        write_cycle(port, value);
        wake_device_if_sooner();
        debt = bus_debt();
    }
    pay_bus_debt(debt);
}

// The mask bits that the program's write changed, given what they were before.
void Machine::note_touched(uint8_t imr0, uint8_t imr1, uint8_t dma) {
    if (in_bios_) return;
    touched_.imr[0] |= imr0 ^ master_.mask();
    touched_.imr[1] |= imr1 ^ slave_.mask();
    touched_.dma_masks |= dma ^ dma_masks();
}

void Machine::disable_interrupts() {
    Lock lock(*this);
    watch_stores();
    trace_.record(now_, TraceKind::cli);
    cpu_.set_interrupt_flag(false);
}

void Machine::enable_interrupts() {
    Lock lock(*this);
    watch_stores();
    trace_.record(now_, TraceKind::sti);
    cpu_.set_interrupt_flag(true);
    if (threaded_) catch_up();
    take_interrupts();
}

namespace {
constexpr const char* kHaltInRoutine = "the CPU halted inside an interrupt routine";
constexpr const char* kHaltDisabled = "the CPU halted with interrupts disabled";
}  // namespace

// A real HLT with interrupts disabled never ends; one inside a routine waits
// with the routine's line, and every line below it, held in service, so a
// driver waiting there for its own interrupt hangs. The machine stops at
// both, whichever CPU executed the HLT.
void Machine::stop_if_halt_hangs(bool interrupt_flag, bool in_routine) {
    if (in_routine) fault(kHaltInRoutine);
    if (!interrupt_flag) fault(kHaltDisabled);
}

void Machine::halt() {
    std::unique_lock lock(mutex_, std::defer_lock);
    if (threaded_) lock.lock();
    watch_stores();
    trace_.record(now_, TraceKind::hlt);
    stop_if_halt_hangs(cpu_.interrupt_flag(), cpu_.in_routine());
    if (threaded_) halt_realtime(lock);
    else halt_virtual();
}

// STI's shadow covers the HLT: a request that was waiting is taken only once
// the CPU halts, and it ends the halt at once.
void Machine::enable_interrupts_and_halt() {
    std::unique_lock lock(mutex_, std::defer_lock);
    if (threaded_) lock.lock();
    watch_stores();
    trace_.record(now_, TraceKind::sti);
    cpu_.set_interrupt_flag(true);
    trace_.record(now_, TraceKind::hlt);
    stop_if_halt_hangs(true, cpu_.in_routine());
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

// With the x86 core the table is where a real one is: four bytes per vector
// at 0000:0000, offset first.
FarPtr Machine::get_vector(uint8_t n) const {
    Lock lock(*this);
    if (runner_ == Runner::host_program) return cpu_.vector(n);
    const uint32_t at = 4u * n;
    const auto word = [&](uint32_t a) { return static_cast<uint16_t>(memory_.read(a) | memory_.read(a + 1) << 8); };
    return FarPtr{word(at + 2), word(at)};
}

void Machine::set_vector(uint8_t n, FarPtr p) {
    Lock lock(*this);
    touched_.vectors[n] = true;
    if (runner_ == Runner::host_program) cpu_.set_vector(n, p);
    else write_vector(n, p);
}

void Machine::write_vector(uint8_t n, FarPtr p) {
    const uint32_t at = 4u * n;
    memory_.write(at, static_cast<uint8_t>(p.offset));
    memory_.write(at + 1, static_cast<uint8_t>(p.offset >> 8));
    memory_.write(at + 2, static_cast<uint8_t>(p.segment));
    memory_.write(at + 3, static_cast<uint8_t>(p.segment >> 8));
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
        watch_stores();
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

// Between any two operations, as between two instructions: a routine that has
// enabled interrupts again is interrupted too, if the controllers let a
// request of higher priority through.
bool Machine::dispatch_interrupts() {
    if (runner_ == Runner::x86_core) return false;  // the core acknowledges at its instruction boundaries
    bool taken = false;
    while (cpu_.interrupt_flag() && master_.int_output()) {
        enter_interrupt(acknowledge());
        ++interrupts_taken_;
        taken = true;
    }
    return taken;
}

// The two INTA cycles: the vector, and which lines went into service.
Machine::Delivery Machine::acknowledge() {
    const I8259::Ack ack = master_.acknowledge();
    Delivery d{ack.vector};
    if (ack.in_service) d.master_line = ack.vector & 7;
    if (ack.cascade) {
        const I8259::Ack slave = slave_.acknowledge();
        d.vector = slave.vector;
        if (slave.in_service) d.slave_line = slave.vector & 7;
    }
    return d;
}

// The core's side needs no lock: no device thread runs the chips meanwhile.
uint8_t Machine::acknowledge_interrupt() {
    const Delivery d = acknowledge();
    trace_.record(now_, TraceKind::int_enter, 0, d.vector);
    ++interrupts_taken_;
    core_routines_.push_back(d);
    return d.vector;
}

void Machine::interrupt_returned() {
    trace_.record(now_, TraceKind::iret);
    if (core_routines_.empty()) return;
    check_end_of_interrupt(core_routines_.back());
    core_routines_.pop_back();
}

void Machine::interrupt_abandoned(size_t depth) {
    if (depth < core_routines_.size()) core_routines_.erase(core_routines_.begin() + static_cast<std::ptrdiff_t>(depth));
}

// Nothing can interrupt before the next line event: under the virtual clock
// the halt goes there; under the real-time clock it sleeps until then, and
// takes an event that is within the lead at once, as the device thread does.
bool Machine::halt_until_interrupt(bool interrupt_flag, bool in_routine, Nanos bound) {
    stop_if_halt_hangs(interrupt_flag, in_routine);
    if (!realtime()) {
        const Nanos limit = now_ + bound;
        while (!master_.int_output()) {
            if (now_ >= limit) return false;
            advance_to(std::min(limit, std::max(next_line_event(), now_ + 1)));
        }
        return true;
    }
    const Nanos limit = host_now() + bound;
    for (;;) {
        Nanos t = std::max(now_, host_now());
        const Nanos event = next_line_event();
        if (event > t && event - t <= lead_) t = event;
        advance_to(t);
        if (master_.int_output()) return true;
        const Nanos now = host_now();
        if (now >= limit) return false;
        const Nanos wake = std::min(limit, std::max(device_wake_time(), now + 1));
        std::this_thread::sleep_until(epoch_ + std::chrono::nanoseconds(wake));
    }
}

// Under the real-time clock the chips follow the host's clock, and time that
// port accesses have run ahead of it is slept off.
void Machine::sync_realtime() {
    unsynced_instructions_ = 0;
    catch_up();
    pay_bus_debt(bus_debt());
}

// The PC/AT BIOS's IRQ 0 handler ends its interrupt without looking: the
// timer's line is its own.
void Machine::bios_end_of_interrupt(uint8_t vector) {
    if (vector != kMasterVectorBase + kTimerLine) {
        bios_interrupt(vector);
        return;
    }
    in_bios_ = true;
    port_write(kPicMasterPorts, kNonSpecificEoi);
    in_bios_ = false;
}

void Machine::enter_interrupt(const Delivery& d) {
    if (!cpu_.enter()) fault("interrupt routines nested deeper than the CPU's stack allows");
    trace_.record(now_, TraceKind::int_enter, 0, d.vector);
    run_handler(d.vector);
    trace_.record(now_, TraceKind::iret);
    check_end_of_interrupt(d);
    cpu_.iret();
}

void Machine::run_handler(uint8_t vector) {
    const FarPtr handler = cpu_.vector(vector);
    if (Routine routine = cpu_.routine_at(handler)) {
        routine();
        return;
    }
    if (handler == Cpu::bios_handler(vector)) {
        bios_interrupt(vector);
        return;
    }
    // A real CPU would jump into whatever lies there; here it is a bare IRET.
    char text[96];
    std::snprintf(text, sizeof text, "interrupt %02x through vector %04x:%04x, where no handler is", vector,
                  handler.segment, handler.offset);
    check(Rule::bad_vector, text);
}

// The routine must end the interrupt at every controller that took it into
// service; else its line and every line below it stay blocked.
void Machine::check_end_of_interrupt(const Delivery& d) {
    const auto missing = [&](const char* pic, int line) {
        char text[96];
        std::snprintf(text, sizeof text, "the routine of interrupt %02x returned with %s IR%d in service", d.vector,
                      pic, line);
        check(Rule::missing_eoi, text);
    };
    if (d.master_line >= 0 && (master_.in_service() >> d.master_line & 1)) missing("pic.master", d.master_line);
    if (d.slave_line >= 0 && (slave_.in_service() >> d.slave_line & 1)) missing("pic.slave", d.slave_line);
}

// The BIOS's default handler of a hardware line. A spurious request leaves
// nothing in service and is ignored (on the slave, the master's cascade line
// still is). A real one is ended and its line masked, as the PC/AT BIOS does:
// nothing is there to serve it.
void Machine::bios_interrupt(uint8_t vector) {
    const bool on_master = vector >= kMasterVectorBase && vector < kMasterVectorBase + 8;
    const bool on_slave = vector >= kSlaveVectorBase && vector < kSlaveVectorBase + 8;
    if (!on_master && !on_slave) return;
    const uint16_t pic = on_slave ? kPicSlavePorts : kPicMasterPorts;
    in_bios_ = true;
    struct Leave {
        bool& flag;
        ~Leave() { flag = false; }
    } leave{in_bios_};
    const uint8_t bit = static_cast<uint8_t>(1u << (vector & 7));
    port_write(pic, kOcw3ReadIsr);
    const bool real = port_read(pic) & bit;
    if (real) port_write(pic, kNonSpecificEoi);
    if (on_slave) port_write(kPicMasterPorts, kNonSpecificEoi);
    if (!real) return;
    const uint16_t mask_port = static_cast<uint16_t>(pic + 1);
    port_write(mask_port, static_cast<uint8_t>(port_read(mask_port) | bit));
    char text[96];
    std::snprintf(text, sizeof text, "IRQ %d reached the BIOS's handler (vector %02x), which masked it",
                  (on_slave ? 8 : 0) + (vector & 7), vector);
    check(Rule::unexpected_irq, text);
}

}  // namespace sim
