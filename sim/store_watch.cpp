#include "sim/store_watch.h"

namespace sim {

void StoreWatch::start(std::optional<Block> block) {
    watch_.resync();
    if (block) watched_ = *block;
    running_ = true;
}

// Comparing only the block is most of a long play's cost saved: without a
// trace only stores into it can make a finding.
std::vector<MemoryWatch::Span> StoreWatch::look(Nanos now, bool everything, std::optional<Block> block) {
    if (!running_) return {};
    if (now - last_read_ > kTransferIdle) {
        running_ = false;
        return {};
    }
    moved_ = false;
    if (everything) return watch_.scan();
    if (!block) return {};
    if (*block != watched_) {
        watch_.resync();
        watched_ = *block;
        return {};
    }
    return watch_.scan(block->first, block->end);
}

}  // namespace sim
