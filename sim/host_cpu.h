// The CPU of a program that runs on the host beside the machine (tvplay's
// own code, through the platform operations): its interrupt flag, its
// vector table and its interrupt routines, which are host functions loaded
// at addresses of the program's code segment. It takes an interrupt between
// any two of the program's operations, as a CPU does between instructions.
#pragma once

#include <array>
#include <cstdint>

#include "sim/processor_side.h"

namespace sim {

class Machine;

using Routine = void (*)();

class HostCpu final : public ProcessorSide {
public:
    // Where the program's routines are loaded.
    static constexpr uint16_t kProgramSegment = 0x1000;
    static constexpr int kMaxRoutines = 16;
    // Routines nested deeper than this have run a real stack out long before.
    static constexpr int kMaxNesting = 32;

    explicit HostCpu(Machine& machine) : machine_(machine) {}

    bool interrupt_flag() const override { return if_; }
    void set_interrupt_flag(bool on) { if_ = on; }
    bool in_routine() const override { return depth_ > 0; }
    int nesting() const { return depth_; }

    FarPtr vector(uint8_t n) const override { return ivt_[n]; }
    void set_vector(uint8_t n, FarPtr p) override { ivt_[n] = p; }

    // A routine that has enabled interrupts again is interrupted too, if the
    // controllers let a request of higher priority through.
    bool take_interrupts() override;
    // The program's handler runs within the BIOS's, interrupts still disabled.
    void firmware_interrupt(uint8_t vector) override { run_handler(vector); }

    // Loads a routine into the program's code segment (once per routine).
    FarPtr address_of(Routine routine);
    // The program routine at p, if p is one.
    Routine routine_at(FarPtr p) const;

private:
    void enter(const Delivery& delivery);
    void run_handler(uint8_t vector);

    Machine& machine_;
    // DOS runs programs with interrupts enabled.
    bool if_ = true;
    // Interrupt entry clears the flag and IRET restores it; a routine that
    // sets it again can be interrupted, as on a real CPU.
    std::array<bool, kMaxNesting> saved_if_{};
    int depth_ = 0;
    std::array<FarPtr, 256> ivt_{};
    std::array<Routine, kMaxRoutines> routines_{};
};

}  // namespace sim
