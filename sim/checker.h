// The protocol checker: every driver mistake that a real board would punish,
// judged from the events that the board, the CPU and the BIOS report, each
// noted with the simulated time and the access or event that showed it: the
// rules, their counters, their finding texts, the report's section and the
// audit at the close of what the driver had to put back.
#pragma once

#include <array>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "sim/clock.h"
#include "sim/codec.h"
#include "sim/i8237.h"
#include "sim/memory_watch.h"
#include "sim/pc_at.h"
#include "sim/port_device.h"
#include "sim/processor_side.h"
#include "sim/trace.h"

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

// The board and codec registers that a driver saves at open and must put
// back at close: the routing registers, the codec's levels and pin control.
// The transfer's own settings (formats, counts, DMA addresses) stay as set.
constexpr std::array<int, 3> kRestoredBoardRegisters = {3, 4, 6};
constexpr std::array<int, 15> kRestoredCodecRegisters = {0, 1, 2, 3, 4, 5, 6, 7, 10, 13, 16, 17, 18, 19, 26};
// The hardware vectors: 08h-0Fh, then 70h-77h.
constexpr int kHardwareVectors = 16;
constexpr uint8_t hardware_vector(size_t index) {
    return static_cast<uint8_t>(index < 8 ? pc_at::kMasterVectorBase + index : pc_at::kSlaveVectorBase + index - 8);
}

// What a driver must leave as it found it, as the chips and the CPU hold it.
struct CloseState {
    std::array<uint8_t, kRestoredBoardRegisters.size()> board{};
    std::array<uint8_t, kRestoredCodecRegisters.size()> codec{};
    std::array<uint8_t, 2> imr{};  // master, slave
    uint8_t dma_masks = 0;         // bit n: channel n (0-7) masked
    std::array<FarPtr, kHardwareVectors> vectors{};
};

// The routed DMA channel's block in physical memory and the DMA's place in it.
struct DmaPlace {
    uint32_t block;   // its first byte
    uint32_t length;  // base count + 1
    uint16_t offset;  // current address less base address
};

class Checker {
public:
    // The report keeps this many lines of one rule; the counters go on.
    static constexpr size_t kLinesPerRule = 100;

    // Findings are timed by clock and show in trace; access names the port
    // access that made one.
    Checker(CheckMode mode, const Clock& clock, Trace& trace, const LastAccess& access)
        : mode_(mode), clock_(clock), trace_(trace), access_(access) {}
    // Under strict the first finding calls stop with its line.
    void set_stop(std::function<void(const std::string&)> stop) { stop_ = std::move(stop); }

    CheckMode mode() const { return mode_; }
    bool active() const { return mode_ != CheckMode::off; }

    // ---- the events ---------------------------------------------------------
    // Interrupts.
    void idle_end_of_interrupt(const char* pic);
    void routine_returned(const Delivery& d, uint8_t master_isr, uint8_t slave_isr);
    void unexpected_irq(int irq, uint8_t vector);
    void bad_vector(uint8_t vector, FarPtr handler);
    // The chips' own complaints.
    void dma_misuse(I8237::Misuse what, int channel);
    void codec_misuse(CodecMisuse what);
    // The codec asked for a byte and no DMA cycle came: channel -1 when its
    // request is routed nowhere; block_ended when the channel masked itself
    // at the terminal count of a block without auto-initialise.
    void dma_starved(int channel, bool block_ended);
    // The codec raised its interrupt with the DMA at place; the CPU stored
    // span while the DMA was at place.
    void codec_interrupt(const DmaPlace& place);
    void store(const MemoryWatch::Span& span, const DmaPlace& place);
    // What the program's own write changed of the masks: the close is
    // judged for these alone, and for the vectors the program set.
    void program_changed_masks(const std::array<uint8_t, 2>& imr, uint8_t dma_masks) {
        touched_.imr[0] |= imr[0];
        touched_.imr[1] |= imr[1];
        touched_.dma_masks |= dma_masks;
    }
    void program_set_vector(uint8_t n) { touched_.vectors[n] = true; }
    // The close: every item of power_on that the end left changed.
    void close(const CloseState& power_on, const CloseState& end);

    // ---- the tally ----------------------------------------------------------
    // Notes one finding; under strict it stops the machine.
    void note(Rule rule, const std::string& what);
    uint64_t count(Rule rule) const { return counts_[static_cast<size_t>(rule)]; }
    uint64_t total() const;
    const std::vector<Finding>& findings() const { return findings_; }
    // "check.<rule>" for every rule, each a counter from 0.
    void snapshot(Snapshot& out) const;
    // The report's section: "[findings]", then "<ns> <rule> <what>" per line.
    void write_section(std::FILE* f) const;

private:
    void not_restored(const char* name, uint32_t initial, uint32_t end);

    CheckMode mode_;
    const Clock& clock_;
    Trace& trace_;
    const LastAccess& access_;
    std::function<void(const std::string&)> stop_;
    std::array<uint64_t, kRuleCount> counts_{};
    std::vector<Finding> findings_;

    // What the program changed itself (its writes, not the BIOS's handler).
    struct Touched {
        std::array<uint8_t, 2> imr{};
        uint8_t dma_masks = 0;
        std::array<bool, 256> vectors{};
    };
    Touched touched_;
    // The DMA's place in its block at the codec's last two interrupts.
    int interrupts_seen_ = 0;
    uint32_t irq_offset_ = 0;
    uint32_t prev_irq_offset_ = 0;
};

}  // namespace sim
