#include "sim/checker.h"

#include <algorithm>
#include <cinttypes>

namespace sim {

namespace {

constexpr std::array<const char*, kRuleCount> kNames = {
    "missing_eoi",          "extra_eoi",         "unexpected_irq",     "bad_vector",      "close_not_restored",
    "dma_program_unmasked", "dma_flip_flop",     "dma_terminal_count", "codec_mce_write", "codec_init_access",
    "codec_enable_in_mce",  "codec_calibration", "underrun",           "late_fill",
};

constexpr int kDmaChannels = 8;

}  // namespace

const char* rule_name(Rule rule) { return kNames[static_cast<size_t>(rule)]; }

// ---- interrupts -----------------------------------------------------------------

void Checker::idle_end_of_interrupt(const char* pic) {
    note(Rule::extra_eoi, std::string("an end of interrupt to ") + pic + " with nothing in service: " + access_.text());
}

// The routine must end the interrupt at every controller that took it into
// service; else its line and every line below it stay blocked.
void Checker::routine_returned(const Delivery& d, uint8_t master_isr, uint8_t slave_isr) {
    const auto missing = [&](const char* pic, int line) {
        char text[96];
        std::snprintf(text, sizeof text, "the routine of interrupt %02x returned with %s IR%d in service", d.vector,
                      pic, line);
        note(Rule::missing_eoi, text);
    };
    if (d.master_line >= 0 && (master_isr >> d.master_line & 1)) missing("pic.master", d.master_line);
    if (d.slave_line >= 0 && (slave_isr >> d.slave_line & 1)) missing("pic.slave", d.slave_line);
}

void Checker::unexpected_irq(int irq, uint8_t vector) {
    char text[96];
    std::snprintf(text, sizeof text, "IRQ %d reached the BIOS's handler (vector %02x), which masked it", irq, vector);
    note(Rule::unexpected_irq, text);
}

void Checker::bad_vector(uint8_t vector, FarPtr handler) {
    char text[96];
    std::snprintf(text, sizeof text, "interrupt %02x through vector %04x:%04x, where no handler is", vector,
                  handler.segment, handler.offset);
    note(Rule::bad_vector, text);
}

// ---- the chips' complaints ------------------------------------------------------

void Checker::dma_misuse(I8237::Misuse what, int channel) {
    char text[128];
    switch (what) {
        case I8237::Misuse::programmed_unmasked:
            std::snprintf(text, sizeof text, "channel %d programmed while unmasked: %s", channel,
                          access_.text().c_str());
            note(Rule::dma_program_unmasked, text);
            return;
        case I8237::Misuse::flip_flop_never_cleared:
            std::snprintf(text, sizeof text, "a 16-bit register of channel %d without a clear of the flip-flop: %s",
                          channel, access_.text().c_str());
            break;
        case I8237::Misuse::flip_flop_at_high_byte:
            std::snprintf(text, sizeof text, "a 16-bit register of channel %d begun at its high byte: %s", channel,
                          access_.text().c_str());
            break;
    }
    note(Rule::dma_flip_flop, text);
}

void Checker::codec_misuse(CodecMisuse what) {
    const std::string access = access_.text();
    switch (what) {
        case CodecMisuse::protected_write:
            note(Rule::codec_mce_write, "a mode-change register written without MCE, ignored: " + access);
            return;
        case CodecMisuse::access_during_init:
            note(Rule::codec_init_access, "a codec access while INIT reads set, ignored: " + access);
            return;
        case CodecMisuse::enable_in_mce:
            note(Rule::codec_enable_in_mce, "playback or capture enabled while MCE is set: " + access);
            return;
        case CodecMisuse::mce_during_calibration:
            note(Rule::codec_calibration, "MCE changed while autocalibration runs: " + access);
            return;
    }
}

// The codec asks for a byte of its frame and none comes: the DAC underruns.
void Checker::dma_starved(int channel, bool block_ended) {
    if (channel < 0) {
        note(Rule::underrun, "the codec asked for a byte and its request is routed to no DMA channel");
        return;
    }
    char text[96];
    std::snprintf(text, sizeof text, "the codec asked channel %d for a byte and no DMA cycle came", channel);
    note(Rule::underrun, text);
    if (!block_ended) return;
    std::snprintf(text, sizeof text, "channel %d ended its block without auto-initialise; the codec asks on", channel);
    note(Rule::dma_terminal_count, text);
}

// ---- late fills ---------------------------------------------------------------------

void Checker::codec_interrupt(const DmaPlace& place) {
    prev_irq_offset_ = irq_offset_;
    irq_offset_ = place.offset;
    ++interrupts_seen_;
}

// The part being played runs from the DMA's place at the codec's last
// interrupt to its place at the next one; until two interrupts have shown
// that distance, it is half the block.
void Checker::store(const MemoryWatch::Span& span, const DmaPlace& place) {
    if (!active()) return;
    const uint32_t block = place.block, length = place.length;
    if (span.phys >= block + length || span.phys + span.length <= block) return;
    const uint32_t first = std::max(span.phys, block) - block;
    const uint32_t end = std::min(span.phys + span.length, block + length) - block;
    uint32_t period = interrupts_seen_ >= 2 ? (irq_offset_ + length - prev_irq_offset_) % length : 0;
    if (period == 0) period = std::max<uint32_t>(length / 2, 1);
    // The stretch of that grid, laid from the last interrupt's place, that
    // holds the DMA's place now: an interrupt still pending at the next
    // underflow makes no edge, so the grid, not the last edge, decides.
    const uint32_t grid = interrupts_seen_ >= 1 ? irq_offset_ % length : 0;
    const uint32_t at = place.offset % length;
    const uint32_t start = (grid + (at + length - grid) % length / period * period) % length;
    // [start, start + period) may wrap at the block's end.
    const auto overlaps = [&](uint32_t a, uint32_t b) { return first < b && a < end; };
    const bool late = overlaps(start, std::min(start + period, length)) ||
                      (start + period > length && overlaps(0, start + period - length));
    if (!late) return;
    char text[160];
    std::snprintf(text, sizeof text,
                  "bytes %04x-%04x of the DMA block written while it plays %04x-%04x and the DMA reads %04x", first,
                  end - 1, start, (start + period - 1) % length, at);
    note(Rule::late_fill, text);
}

// ---- the close ----------------------------------------------------------------------

void Checker::not_restored(const char* name, uint32_t initial, uint32_t end) {
    char text[96];
    std::snprintf(text, sizeof text, "%s was %02x before the run and is %02x at its end", name, initial, end);
    note(Rule::close_not_restored, text);
}

// Masks and vectors count for the lines the program changed itself: a line
// that only the BIOS's handler masked, or a channel that masked itself at its
// terminal count, is another rule's finding or none. In the report's order.
void Checker::close(const CloseState& power_on, const CloseState& end) {
    if (!active()) return;
    char name[32];
    for (size_t i = 0; i < power_on.board.size(); ++i) {
        if (power_on.board[i] == end.board[i]) continue;
        std::snprintf(name, sizeof name, "board.r%02d", kRestoredBoardRegisters[i]);
        not_restored(name, power_on.board[i], end.board[i]);
    }
    for (size_t i = 0; i < power_on.codec.size(); ++i) {
        if (power_on.codec[i] == end.codec[i]) continue;
        std::snprintf(name, sizeof name, "codec.r%02d", kRestoredCodecRegisters[i]);
        not_restored(name, power_on.codec[i], end.codec[i]);
    }
    const char* const pics[] = {"pic.master.imr", "pic.slave.imr"};
    for (size_t i = 0; i < power_on.imr.size(); ++i)
        if ((power_on.imr[i] ^ end.imr[i]) & touched_.imr[i]) not_restored(pics[i], power_on.imr[i], end.imr[i]);
    for (int ch = 0; ch < kDmaChannels; ++ch) {
        if (!((power_on.dma_masks ^ end.dma_masks) & touched_.dma_masks & 1u << ch)) continue;
        std::snprintf(name, sizeof name, "dma.ch%d.mask", ch);
        not_restored(name, power_on.dma_masks >> ch & 1, end.dma_masks >> ch & 1);
    }
    for (size_t i = 0; i < power_on.vectors.size(); ++i) {
        const uint8_t n = hardware_vector(i);
        if (power_on.vectors[i] == end.vectors[i] || !touched_.vectors[n]) continue;
        std::snprintf(name, sizeof name, "ivt.%02x", n);
        not_restored(name, power_on.vectors[i].packed(), end.vectors[i].packed());
    }
}

// ---- the tally ----------------------------------------------------------------------

void Checker::note(Rule rule, const std::string& what) {
    if (!active()) return;
    trace_.record(clock_.now(), TraceKind::check, 0, static_cast<uint8_t>(rule));
    uint64_t& n = counts_[static_cast<size_t>(rule)];
    ++n;
    if (n <= kLinesPerRule) findings_.push_back(Finding{clock_.now(), rule, what});
    if (mode_ == CheckMode::strict && stop_) stop_(std::string("check ") + rule_name(rule) + ": " + what);
}

uint64_t Checker::total() const {
    uint64_t sum = 0;
    for (uint64_t n : counts_) sum += n;
    return sum;
}

void Checker::snapshot(Snapshot& out) const {
    for (int r = 0; r < kRuleCount; ++r) {
        const uint64_t n = counts_[static_cast<size_t>(r)];
        out.emplace_back(std::string("check.") + kNames[static_cast<size_t>(r)],
                         static_cast<uint32_t>(std::min<uint64_t>(n, UINT32_MAX)));
    }
}

void Checker::write_section(std::FILE* f) const {
    std::fputs("[findings]\n", f);
    for (const Finding& x : findings_)
        std::fprintf(f, "%" PRId64 " %s %s\n", static_cast<int64_t>(x.time), rule_name(x.rule), x.what.c_str());
    for (int r = 0; r < kRuleCount; ++r) {
        const uint64_t n = counts_[static_cast<size_t>(r)];
        if (n > kLinesPerRule)
            std::fprintf(f, "- %s %" PRIu64 " more\n", kNames[static_cast<size_t>(r)], n - kLinesPerRule);
    }
}

}  // namespace sim
