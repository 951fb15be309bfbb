#include "sim/port_bus.h"

namespace sim {

bool PortBus::map(uint16_t first, uint16_t count, PortDevice& device, std::string name) {
    const uint32_t end = uint32_t{first} + count;
    if (count == 0 || end > 65536) return false;
    for (uint32_t p = first; p < end; ++p)
        if (index_[p] != kNone) return false;
    const auto slot = static_cast<uint16_t>(ranges_.size());
    ranges_.push_back(Range{first, count, &device, std::move(name)});
    for (uint32_t p = first; p < end; ++p) index_[p] = slot;
    return true;
}

std::string PortBus::owner(uint16_t port) const {
    const uint16_t slot = index_[port];
    return slot == kNone ? std::string() : ranges_[slot].name;
}

}  // namespace sim
