#include "sim/memory_watch.h"

#include <algorithm>
#include <cstring>

namespace sim {

namespace {

constexpr size_t kWord = sizeof(uint64_t);

bool same_word(const uint8_t* a, const uint8_t* b) {
    uint64_t x = 0, y = 0;
    std::memcpy(&x, a, kWord);
    std::memcpy(&y, b, kWord);
    return x == y;
}

// The first byte of [first, last) where a and b differ (last: none), a word
// at a time up to the word that holds it: a fill leaves a half's worth of
// equal bytes before it.
size_t first_difference(const uint8_t* a, const uint8_t* b, size_t first, size_t last) {
    while (last - first >= kWord && same_word(a + first, b + first)) first += kWord;
    while (first < last && a[first] == b[first]) ++first;
    return first;
}

// The end of the last difference in [first, last) (first: none).
size_t end_of_difference(const uint8_t* a, const uint8_t* b, size_t first, size_t last) {
    while (last - first >= kWord && same_word(a + last - kWord, b + last - kWord)) last -= kWord;
    while (last > first && a[last - 1] == b[last - 1]) --last;
    return last;
}

}  // namespace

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
        first = first_difference(r.shadow.data(), r.host, first, last);
        last = end_of_difference(r.shadow.data(), r.host, first, last);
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
