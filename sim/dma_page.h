// The PC/AT's DMA page registers at 0x80-0x8F: sixteen plain byte latches,
// four of which give the first DMA controller's channels address bits 16-23,
// and four the second's (of which bit 0 is unused: its word address reaches A1-A16).
#pragma once

#include <array>
#include <cstdint>

#include "sim/port_device.h"

namespace sim {

class DmaPageRegisters final : public PortDevice {
public:
    static constexpr int kLatches = 16;

    DmaPageRegisters();
    void reset();  // every latch 0

    uint8_t read(uint16_t offset) override;
    void write(uint16_t offset, uint8_t value) override;

    // Channels 0-3 of the first controller, 4-7 of the second; 0 for any other.
    uint8_t page_for_channel(int channel) const;
    // The channel whose page a latch (offset 0-15) holds; -1 for a latch no
    // channel uses.
    static int channel_of_latch(int latch);

    // "dma.chN.page" for N = 0..7.
    void snapshot(Snapshot& out) const;

private:
    struct State {
        std::array<uint8_t, kLatches> latches{};
    };
    State s_;
};

}  // namespace sim
