#include "sim/cpu.h"

namespace sim {

namespace {
constexpr uint16_t kRoutineBase = 0x0100;
constexpr uint16_t kRoutineStride = 0x10;
}  // namespace

void Cpu::reset() {
    // DOS runs programs with interrupts enabled.
    if_ = true;
    depth_ = 0;
    for (int n = 0; n < 256; ++n) ivt_[static_cast<size_t>(n)] = bios_handler(static_cast<uint8_t>(n));
}

FarPtr Cpu::address_of(Routine routine) {
    size_t slot = 0;
    while (slot < routines_.size() && routines_[slot] && routines_[slot] != routine) ++slot;
    if (slot == routines_.size()) return FarPtr{0xFFFF, 0xFFFF};  // no room: an address nothing answers
    routines_[slot] = routine;
    return FarPtr{kProgramSegment, static_cast<uint16_t>(kRoutineBase + kRoutineStride * slot)};
}

Routine Cpu::routine_at(FarPtr p) const {
    if (p.segment != kProgramSegment || p.offset < kRoutineBase) return nullptr;
    const unsigned delta = p.offset - kRoutineBase;
    if (delta % kRoutineStride) return nullptr;
    const unsigned slot = delta / kRoutineStride;
    return slot < routines_.size() ? routines_[slot] : nullptr;
}

}  // namespace sim
