#include "sim/bios.h"

#include "sim/board.h"
#include "sim/checker.h"
#include "sim/memory.h"
#include "sim/pc_at.h"

namespace sim {

using namespace pc_at;

namespace {

// The controllers as an AT BIOS programs them: edge-triggered cascade in
// 8086 mode, vectors 08h (the master; the slave on its IR2) and 70h (the
// slave, id 2). The master's mask B8h leaves the timer, keyboard, cascade
// and floppy (IR0, 1, 2, 6) open; the slave's 9Dh leaves IRQ 9, 13 and 14
// (IR1, 5, 6) open.
struct PicSetup {
    uint8_t icw1, icw2, icw3, icw4, mask;
};
constexpr PicSetup kMasterSetup{0x11, kMasterVectorBase, 0x04, 0x01, 0xB8};
constexpr PicSetup kSlaveSetup{0x11, kSlaveVectorBase, kCascadeLine, 0x01, 0x9D};

void program(I8259& pic, const PicSetup& s) {
    pic.write(0, s.icw1);
    for (uint8_t word : {s.icw2, s.icw3, s.icw4, s.mask}) pic.write(1, word);
}

constexpr uint8_t kIret = 0xCF;
constexpr uint8_t kChannel0Mode3Binary = 0x36;

// Leaves running_ when the handler does, on every way out.
class Running {
public:
    explicit Running(bool& flag) : flag_(flag) { flag_ = true; }
    ~Running() { flag_ = false; }
    Running(const Running&) = delete;
    Running& operator=(const Running&) = delete;

private:
    bool& flag_;
};

}  // namespace

void Bios::power_on(Board& board, Clock& clock) {
    program(board.pic_master(), kMasterSetup);
    program(board.pic_slave(), kSlaveSetup);
    // The second controller's channel 4 carries the first controller's
    // requests, in cascade mode and unmasked.
    board.dma2().write(kDmaModeRegister, kDmaCascadeMode);
    board.dma2().write(kDmaSingleMask, 0);
    board.codec().reset();
    clock.advance_to(clock.now() + kBootTime);
}

void Bios::fill_vectors(ProcessorSide& cpu, PhysicalMemory& memory) {
    for (int n = 0; n < 256; ++n) {
        const FarPtr at = handler(static_cast<uint8_t>(n));
        memory.write(uint32_t{at.segment} * 16 + at.offset, kIret);
        cpu.set_vector(static_cast<uint8_t>(n), at);
    }
}

void Bios::start_timer(Board& board) {
    I8254& pit = board.pit();
    pit.write(I8254::kControlOffset, kChannel0Mode3Binary);
    pit.write(0, 0);
    pit.write(0, 0);
    // OUT 0 has just risen: the BIOS takes that first request before the
    // program starts, so none is left waiting.
    I8259& master = board.pic_master();
    if (master.int_output()) {
        master.acknowledge();
        master.write(0, kNonSpecificEoi);
    }
}

bool Bios::handles(uint8_t vector, FarPtr at) {
    if (at != handler(vector)) return false;
    hardware_interrupt(vector);
    return true;
}

// The AT BIOS's handlers of the hardware lines: the timer's, the real-time
// clock's, IRQ 9's redirect to IRQ 2 and the coprocessor's have their own;
// every other line reaches the handler of an unexpected interrupt.
void Bios::hardware_interrupt(uint8_t vector) {
    switch (vector) {
        case kMasterVectorBase + kTimerLine: timer_interrupt(); return;
        case kSlaveVectorBase + (kClockIrq & 7): clock_interrupt(); return;
        case kSlaveVectorBase + (kRedirectedIrq2 & 7): redirected_irq2(); return;
        case kSlaveVectorBase + (kCoprocessorIrq & 7): coprocessor_interrupt(); return;
        default: unexpected_interrupt(vector); return;
    }
}

void Bios::end_of_interrupt(uint16_t pic) { bus_.port_write(pic, kNonSpecificEoi); }

// An INT n inside a handler: the BIOS's own handler of n runs here, a
// program's on the CPU. The BIOS's NMI handler finds no parity error to
// report on this machine and returns.
void Bios::issue_interrupt(uint8_t vector) {
    if (bus_.vector(vector) == handler(vector)) hardware_interrupt(vector);
    else bus_.firmware_interrupt(vector);
}

// The PC/AT BIOS's IRQ 0 handler ends its interrupt without looking: the
// timer's line is its own.
void Bios::timer_interrupt() {
    Running running(running_);
    end_of_interrupt(kPicMasterPorts);
}

// IRQ 8: the AT BIOS serves the real-time clock's periodic and alarm
// interrupts and ends the interrupt at both controllers, masking nothing.
// This machine has no clock chip at ports 70h-71h, so the handler's look at
// the clock's flags is left out.
void Bios::clock_interrupt() {
    Running running(running_);
    end_of_interrupt(kPicSlavePorts);
    end_of_interrupt(kPicMasterPorts);
}

// IRQ 9 is the PC bus's IRQ 2 pin on an AT: the BIOS ends the interrupt at
// the slave and issues INT 0Ah, where a PC's program serves IRQ 2 and ends
// it at the master.
void Bios::redirected_irq2() {
    {
        Running running(running_);
        end_of_interrupt(kPicSlavePorts);
    }
    issue_interrupt(kMasterVectorBase + kCascadeLine);
}

// IRQ 13, the coprocessor's error: the AT BIOS clears the busy latch that
// the error set, ends the interrupt at both controllers and issues INT 02h,
// where a PC's program takes the coprocessor's errors.
void Bios::coprocessor_interrupt() {
    {
        Running running(running_);
        bus_.port_write(kCoprocessorBusyPort, 0);
        end_of_interrupt(kPicSlavePorts);
        end_of_interrupt(kPicMasterPorts);
    }
    issue_interrupt(kNmiVector);
}

// The BIOS's handler of any other hardware line. A spurious request leaves
// nothing in service and is ignored (on the slave, the master's cascade line
// still is). A real one is ended and its line masked, as the PC/AT BIOS
// does: nothing is there to serve it. The master's IR2 is the cascade on an
// AT, which it ends (INT 0Ah after IRQ 9's redirect) but never masks. Other
// vectors return at once.
void Bios::unexpected_interrupt(uint8_t vector) {
    const bool on_master = vector >= kMasterVectorBase && vector < kMasterVectorBase + 8;
    const bool on_slave = vector >= kSlaveVectorBase && vector < kSlaveVectorBase + 8;
    if (!on_master && !on_slave) return;
    const uint16_t pic = on_slave ? kPicSlavePorts : kPicMasterPorts;
    Running running(running_);
    const uint8_t bit = static_cast<uint8_t>(1u << (vector & 7));
    bus_.port_write(pic, kOcw3ReadIsr);
    const bool real = bus_.port_read(pic) & bit;
    if (real) end_of_interrupt(pic);
    if (on_slave) end_of_interrupt(kPicMasterPorts);
    if (!real || (on_master && (vector & 7) == kCascadeLine)) return;
    const uint16_t mask_port = static_cast<uint16_t>(pic + 1);
    bus_.port_write(mask_port, static_cast<uint8_t>(bus_.port_read(mask_port) | bit));
    rules_.unexpected_irq((on_slave ? 8 : 0) + (vector & 7), vector);
}

}  // namespace sim
