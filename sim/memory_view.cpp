#include "sim/memory_view.h"

namespace sim {

MemoryView::MemoryView(uint8_t* ram) {
    for (uint32_t page = 0; page < kPages; ++page) pages_[page] = Page{ram + page * kPageBytes, page * kPageBytes};
}

bool MemoryView::remap(uint32_t linear, uint32_t bytes, uint32_t physical, uint8_t* host) {
    if (linear % kPageBytes != 0 || bytes % kPageBytes != 0 || linear > kBytes || bytes > kBytes - linear) return false;
    for (uint32_t at = 0; at < bytes; at += kPageBytes)
        pages_[(linear + at) / kPageBytes] = Page{host + at, physical + at};
    return true;
}

bool MemoryView::remapped() const {
    for (uint32_t page = 0; page < kPages; ++page)
        if (pages_[page].physical != page * kPageBytes) return true;
    return false;
}

std::vector<MemoryView::Run> MemoryView::runs() const {
    std::vector<Run> runs;
    for (uint32_t page = 0; page < kPages; ++page) {
        const Page& p = pages_[page];
        if (!runs.empty() && runs.back().host + runs.back().bytes == p.host) {
            runs.back().bytes += kPageBytes;
            continue;
        }
        runs.push_back(Run{page * kPageBytes, p.host, kPageBytes});
    }
    return runs;
}

}  // namespace sim
