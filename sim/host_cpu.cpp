#include "sim/host_cpu.h"

#include <cstdio>

#include "sim/machine.h"

namespace sim {

namespace {
constexpr uint16_t kRoutineBase = 0x0100;
constexpr uint16_t kRoutineStride = 0x10;
}  // namespace

FarPtr HostCpu::address_of(Routine routine) {
    size_t slot = 0;
    while (slot < routines_.size() && routines_[slot] && routines_[slot] != routine) ++slot;
    if (slot == routines_.size()) return FarPtr{0xFFFF, 0xFFFF};  // no room: an address nothing answers
    routines_[slot] = routine;
    return FarPtr{kProgramSegment, static_cast<uint16_t>(kRoutineBase + kRoutineStride * slot)};
}

Routine HostCpu::routine_at(FarPtr p) const {
    if (p.segment != kProgramSegment || p.offset < kRoutineBase) return nullptr;
    const unsigned delta = p.offset - kRoutineBase;
    if (delta % kRoutineStride) return nullptr;
    const unsigned slot = delta / kRoutineStride;
    return slot < routines_.size() ? routines_[slot] : nullptr;
}

bool HostCpu::take_interrupts() {
    bool taken = false;
    while (if_ && machine_.interrupt_requested()) {
        enter(machine_.acknowledge_cycles());
        taken = true;
    }
    return taken;
}

// The routine runs to its IRET within the entry.
void HostCpu::enter(const Delivery& delivery) {
    if (depth_ >= kMaxNesting) machine_.fault("interrupt routines nested deeper than the CPU's stack allows");
    saved_if_[static_cast<size_t>(depth_++)] = if_;
    if_ = false;
    machine_.routine_entered(delivery);
    run_handler(delivery.vector);
    machine_.routine_returned(delivery);
    if_ = saved_if_[static_cast<size_t>(--depth_)];
}

void HostCpu::run_handler(uint8_t vector) {
    const FarPtr handler = ivt_[vector];
    if (Routine routine = routine_at(handler)) {
        routine();
        return;
    }
    if (machine_.bios().handles(vector, handler)) return;
    // A real CPU would jump into whatever lies there; here it is a bare IRET.
    machine_.checker().bad_vector(vector, handler);
}

}  // namespace sim
