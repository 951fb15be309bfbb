// What keeps a bus access off the machine's inline path, as one byte that
// the path tests: each owner sets its own reason where that changes.
#pragma once

#include <cstdint>

namespace sim {

class Attention {
public:
    enum Reason : uint8_t {
        device_thread = 1,  // another thread runs the chips: accesses take the lock
        trace = 2,          // every access is traced
        dma_moved = 4,      // the DMA read since the CPU's stores were last looked at
    };
    void set(Reason reason) { reasons_ = static_cast<uint8_t>(reasons_ | reason); }
    void clear(Reason reason) { reasons_ = static_cast<uint8_t>(reasons_ & ~reason); }
    void set(Reason reason, bool on) { on ? set(reason) : clear(reason); }
    bool has(Reason reason) const { return (reasons_ & reason) != 0; }
    bool any() const { return reasons_ != 0; }

private:
    uint8_t reasons_ = 0;
};

}  // namespace sim
