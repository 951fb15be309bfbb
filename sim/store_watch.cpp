#include "sim/store_watch.h"

namespace sim {

void StoreWatch::start(std::optional<Block> block) {
    watch_.resync();
    told_.reset();
    if (block) watched_ = *block;
    running_ = true;
}

void StoreWatch::add_told(const Block& block, std::vector<MemoryWatch::Span>& spans) {
    const uint32_t first = std::max(told_->phys, block.first);
    const uint32_t end = std::min(told_->phys + told_->length, block.end);
    told_.reset();
    if (first < end) spans.push_back(MemoryWatch::Span{first, end - first});
}

}  // namespace sim
