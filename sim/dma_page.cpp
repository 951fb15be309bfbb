#include "sim/dma_page.h"

#include <string>

namespace sim {

namespace {

constexpr uint16_t kOffsetMask = 0x0F;
constexpr int kChannels = 8;

// The AT board's wiring, not an order: 0x87, 0x83, 0x81, 0x82 for the first
// controller; 0x8F (channel 4, the cascade, whose latch the refresh shares),
// 0x8B, 0x89, 0x8A for the second.
constexpr std::array<uint16_t, kChannels> kChannelLatch{7, 3, 1, 2, 0xF, 0xB, 9, 0xA};

}  // namespace

DmaPageRegisters::DmaPageRegisters() { reset(); }

void DmaPageRegisters::reset() { s_ = State{}; }

uint8_t DmaPageRegisters::read(uint16_t offset) { return s_.latches[offset & kOffsetMask]; }

void DmaPageRegisters::write(uint16_t offset, uint8_t value) { s_.latches[offset & kOffsetMask] = value; }

uint8_t DmaPageRegisters::page_for_channel(int channel) const {
    if (channel < 0 || channel >= kChannels) return 0;
    return s_.latches[kChannelLatch[static_cast<size_t>(channel)]];
}

int DmaPageRegisters::channel_of_latch(int latch) {
    for (int n = 0; n < kChannels; ++n)
        if (kChannelLatch[static_cast<size_t>(n)] == latch) return n;
    return -1;
}

void DmaPageRegisters::snapshot(Snapshot& out) const {
    for (int n = 0; n < kChannels; ++n) out.emplace_back("dma.ch" + std::to_string(n) + ".page", page_for_channel(n));
}

}  // namespace sim
