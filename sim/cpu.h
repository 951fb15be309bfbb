// The processor as the program sees it: the interrupt flag, the vector table
// and the program's interrupt routines. Dispatch itself is the machine's,
// since it needs the interrupt controllers.
#pragma once

#include <array>
#include <cstdint>
#include <optional>

namespace sim {

struct FarPtr {
    uint16_t segment = 0;
    uint16_t offset = 0;
    bool operator==(const FarPtr&) const = default;
    uint32_t packed() const { return uint32_t{segment} << 16 | offset; }
};

using Routine = void (*)();

class Cpu {
public:
    // Where the BIOS's own handlers live, and where the program's routines are loaded.
    static constexpr uint16_t kBiosSegment = 0xF000;
    static constexpr uint16_t kProgramSegment = 0x1000;
    static constexpr int kMaxRoutines = 16;
    // Routines nested deeper than this have run a real stack out long before.
    static constexpr int kMaxNesting = 32;

    Cpu() { reset(); }
    void reset();

    bool interrupt_flag() const { return if_; }
    void set_interrupt_flag(bool on) { if_ = on; }
    bool in_routine() const { return depth_ > 0; }
    int nesting() const { return depth_; }

    FarPtr vector(uint8_t n) const { return ivt_[n]; }
    void set_vector(uint8_t n, FarPtr p) { ivt_[n] = p; }

    // The BIOS's handler for a vector, as the vector table holds it at power-on.
    static FarPtr bios_handler(uint8_t n) { return FarPtr{kBiosSegment, static_cast<uint16_t>(0x1000 + 8 * n)}; }

    // Loads a routine into the program's code segment (once per routine).
    FarPtr address_of(Routine routine);
    // The program routine at p, if p is one.
    Routine routine_at(FarPtr p) const;

    // Interrupt entry and exit: the flag is cleared on entry and restored by
    // IRET. A routine that sets it again can be interrupted, as on a real CPU;
    // false when that would nest deeper than kMaxNesting.
    bool enter() {
        if (depth_ >= kMaxNesting) return false;
        saved_if_[static_cast<size_t>(depth_++)] = if_;
        if_ = false;
        return true;
    }
    void iret() {
        if (depth_ > 0) if_ = saved_if_[static_cast<size_t>(--depth_)];
    }

private:
    bool if_ = true;
    std::array<bool, kMaxNesting> saved_if_{};
    int depth_ = 0;
    std::array<FarPtr, 256> ivt_{};
    std::array<Routine, kMaxRoutines> routines_{};
};

}  // namespace sim
