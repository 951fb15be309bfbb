// The protocol checker: the driver mistakes that a real board would punish,
// each noted with the simulated time and the access or event that showed it.
// The machine decides what is a mistake; the checker keeps the tally, the
// report's section of findings and the `Check` mode.
#pragma once

#include <array>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "sim/port_device.h"

namespace sim {

enum class CheckMode {
    off,     // nothing is noted
    report,  // every finding goes to the report
    strict,  // the first finding stops the machine
};

enum class Rule : uint8_t {
    missing_eoi,           // a routine returned with its line still in service
    extra_eoi,             // an end of interrupt with nothing in service to end
    unexpected_irq,        // a line reached the BIOS's handler, which masked it
    bad_vector,            // an interrupt through a vector that holds no handler
    close_not_restored,    // a mask, vector or register left unlike its power-on value
    dma_program_unmasked,  // address, count or mode written while the channel runs
    dma_flip_flop,         // a 16-bit register reached without a clear of the flip-flop
    dma_terminal_count,    // a single-cycle block ended while the device still asks
    codec_mce_write,       // a mode-change register written without MCE: ignored
    codec_init_access,     // a codec access while INIT reads set: ignored
    codec_enable_in_mce,   // PEN or CEN set while MCE is set
    codec_calibration,     // MCE changed while autocalibration runs
    underrun,              // the DAC wanted a frame and no DMA cycle brought it
    late_fill,             // the CPU wrote into the part of the block being played
    count_
};
constexpr int kRuleCount = static_cast<int>(Rule::count_);

// The name that the report and the fault line use: "missing_eoi", ...
const char* rule_name(Rule rule);

struct Finding {
    Nanos time;
    Rule rule;
    std::string what;
};

class Checker {
public:
    // The report keeps this many lines of one rule; the counters go on.
    static constexpr size_t kLinesPerRule = 100;

    explicit Checker(CheckMode mode = CheckMode::report) : mode_(mode) {}

    CheckMode mode() const { return mode_; }
    bool active() const { return mode_ != CheckMode::off; }

    // Notes one finding; true when the machine must stop (strict).
    bool note(Nanos time, Rule rule, std::string what);

    uint64_t count(Rule rule) const { return counts_[static_cast<size_t>(rule)]; }
    uint64_t total() const;
    const std::vector<Finding>& findings() const { return findings_; }

    // "check.<rule>" for every rule, each a counter from 0.
    void snapshot(Snapshot& out) const;
    // The report's section: "[findings]", then "<ns> <rule> <what>" per line.
    void write_section(std::FILE* f) const;

private:
    CheckMode mode_;
    std::array<uint64_t, kRuleCount> counts_{};
    std::vector<Finding> findings_;
};

}  // namespace sim
