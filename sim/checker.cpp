#include "sim/checker.h"

#include <algorithm>
#include <cinttypes>

namespace sim {

namespace {

constexpr std::array<const char*, kRuleCount> kNames = {
    "missing_eoi",       "extra_eoi",          "unexpected_irq",      "bad_vector",
    "close_not_restored", "dma_program_unmasked", "dma_flip_flop",     "dma_terminal_count",
    "codec_mce_write",   "codec_init_access",  "codec_enable_in_mce", "codec_calibration",
    "underrun",          "late_fill",
};

}  // namespace

const char* rule_name(Rule rule) { return kNames[static_cast<size_t>(rule)]; }

bool Checker::note(Nanos time, Rule rule, std::string what) {
    if (!active()) return false;
    uint64_t& n = counts_[static_cast<size_t>(rule)];
    ++n;
    if (n <= kLinesPerRule) findings_.push_back(Finding{time, rule, std::move(what)});
    return mode_ == CheckMode::strict;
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
