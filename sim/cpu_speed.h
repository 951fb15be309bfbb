// How long one instruction of the x86 core takes under the virtual clock:
// the machine file's CpuSpeed, a named PC or a plain figure ("2000ns").
// Every instruction takes the same time, a REP string instruction one for
// its start and one for every iteration; the port accesses take the ISA
// bus's I/O cycle on top (Clock::kIoCycle).
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "sim/port_device.h"

namespace sim {

struct CpuSpeedPreset {
    const char* name;  // as the machine file names it, in any case
    Nanos instruction_time;
};

// The named PCs, slowest first: the clock period times the clocks that an
// average instruction of real-mode code takes on that processor (README,
// "Machine files", for where each figure comes from).
std::span<const CpuSpeedPreset> cpu_speed_presets();

// Today's machine and the default: a 386DX at 25 MHz.
constexpr Nanos kDefaultInstructionTime = 180;
constexpr Nanos kMaxInstructionTime = 1'000'000'000;

// A preset's name or "Nns" (1 to kMaxInstructionTime) into out.
bool parse_cpu_speed(std::string_view text, Nanos& out);

}  // namespace sim
