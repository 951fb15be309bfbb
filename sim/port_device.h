// What every chip on the simulated bus offers: byte reads and writes at its
// own register offsets. The machine decides which ports reach which chip.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace sim {

// Simulated time in nanoseconds since power-on.
using Nanos = int64_t;
constexpr Nanos kNever = INT64_MAX;

class PortDevice {
public:
    virtual ~PortDevice() = default;
    virtual uint8_t read(uint16_t offset) = 0;
    virtual void write(uint16_t offset, uint8_t value) = 0;
    // Whether a read at offset changes nothing and, until the chip's next
    // event or the next write to it, returns the same value: then reads
    // there in a row may be taken together. No, unless the datasheet says so.
    virtual bool steady_read(uint16_t /*offset*/) const { return false; }
};

// Named values for the machine's report: one line per register or counter.
using Snapshot = std::vector<std::pair<std::string, uint32_t>>;

}  // namespace sim
