#include "sim/cpu_speed.h"

#include <array>

#include "sim/text.h"

namespace sim {

namespace {

// 386: about 4 clocks an instruction at the advertised 4 to 6 MIPS of 16
// and 20 MHz, and 4.5 once the memory's wait states of 25 and 33 MHz boards
// count; the SX's 16-bit bus makes it 5. The 486DX2-66 at Intel's 54 MIPS,
// the Pentium at 100 MHz from Intel's 112 MIPS at 66 MHz (0.59 clocks).
constexpr std::array<CpuSpeedPreset, 5> kPresets = {{
    {"386SX-16", 313},   // 62.5 ns x 5
    {"386DX-25", 180},   // 40 ns x 4.5
    {"386DX-33", 135},   // 30 ns x 4.5
    {"486DX2-66", 19},   // 15 ns x 1.25
    {"Pentium-100", 6},  // 10 ns x 0.59
}};

}  // namespace

std::span<const CpuSpeedPreset> cpu_speed_presets() { return kPresets; }

bool parse_cpu_speed(std::string_view text, Nanos& out) {
    for (const CpuSpeedPreset& p : kPresets)
        if (iequals(text, p.name)) {
            out = p.instruction_time;
            return true;
        }
    constexpr std::string_view kUnit = "ns";
    if (text.size() <= kUnit.size() || !iequals(text.substr(text.size() - kUnit.size()), kUnit)) return false;
    text.remove_suffix(kUnit.size());
    Nanos value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + (c - '0');
        if (value > kMaxInstructionTime) return false;
    }
    if (value < 1) return false;
    out = value;
    return true;
}

}  // namespace sim
