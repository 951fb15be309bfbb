#include "sim/memory_watch.h"

#include <algorithm>
#include <cstring>

namespace sim {

void MemoryWatch::add(uint32_t phys, const uint8_t* host, uint32_t bytes) {
    regions_.push_back(Region{phys, host, std::vector<uint8_t>(host, host + bytes)});
}

void MemoryWatch::resync() {
    for (Region& r : regions_) std::memcpy(r.shadow.data(), r.host, r.shadow.size());
}

std::vector<MemoryWatch::Span> MemoryWatch::scan(uint32_t lo, uint32_t hi) {
    std::vector<Span> spans;
    for (Region& r : regions_) {
        const uint64_t end = uint64_t{r.phys} + r.shadow.size();
        if (hi <= r.phys || lo >= end) continue;
        size_t first = lo > r.phys ? lo - r.phys : 0;
        size_t last = static_cast<size_t>(std::min<uint64_t>(hi, end) - r.phys);
        if (std::memcmp(r.shadow.data() + first, r.host + first, last - first) == 0) continue;
        while (r.shadow[first] == r.host[first]) ++first;
        while (r.shadow[last - 1] == r.host[last - 1]) --last;
        std::memcpy(r.shadow.data() + first, r.host + first, last - first);
        spans.push_back(Span{r.phys + static_cast<uint32_t>(first), static_cast<uint32_t>(last - first)});
    }
    return spans;
}

void MemoryWatch::dma_wrote(uint32_t phys, uint8_t value) {
    for (Region& r : regions_)
        if (phys >= r.phys && phys - r.phys < r.shadow.size()) r.shadow[phys - r.phys] = value;
}

}  // namespace sim
