// The ISA I/O space: 64 K byte-wide ports, each answered by at most one chip.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "sim/port_device.h"

namespace sim {

class PortBus {
public:
    // The data lines float high when no chip drives them.
    static constexpr uint8_t kOpenBus = 0xFF;

    // Gives ports [first, first + count) to device, which sees offsets from 0.
    // Returns false, changing nothing, when any of them is taken already.
    bool map(uint16_t first, uint16_t count, PortDevice& device, std::string name);

    // Inline: one table look-up and the chip's own call per bus cycle.
    uint8_t read(uint16_t port) const {
        const uint16_t slot = index_[port];
        if (slot == kNone) return kOpenBus;
        const Range& r = ranges_[slot];
        return r.device->read(static_cast<uint16_t>(port - r.first));
    }
    void write(uint16_t port, uint8_t value) const {
        const uint16_t slot = index_[port];
        if (slot == kNone) return;
        const Range& r = ranges_[slot];
        r.device->write(static_cast<uint16_t>(port - r.first), value);
    }

    // Whether the chip at port says its read there is steady
    // (PortDevice::steady_read); no for a port that no chip answers.
    bool steady_read(uint16_t port) const {
        const uint16_t slot = index_[port];
        return slot != kNone && ranges_[slot].device->steady_read(static_cast<uint16_t>(port - ranges_[slot].first));
    }

    // Which chip answers at port, "" for none.
    std::string owner(uint16_t port) const;

private:
    struct Range {
        uint16_t first;
        uint16_t count;
        PortDevice* device;
        std::string name;
    };
    static constexpr uint16_t kNone = 0xFFFF;
    std::vector<Range> ranges_;
    std::array<uint16_t, 65536> index_ = make_empty_index();

    static std::array<uint16_t, 65536> make_empty_index() {
        std::array<uint16_t, 65536> index{};
        index.fill(kNone);
        return index;
    }
};

}  // namespace sim
