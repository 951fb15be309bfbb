// What the CPU wrote into the DMA storage, seen from outside: the program's
// stores reach host memory without a bus cycle, so the machine compares the
// storage with a shadow copy at its operation boundaries. A store of the
// value a byte already held cannot be seen.
#pragma once

#include <cstdint>
#include <vector>

namespace sim {

class MemoryWatch {
public:
    // One changed stretch of a region: from its first changed byte to its last.
    struct Span {
        uint32_t phys;
        uint32_t length;
    };

    void add(uint32_t phys, const uint8_t* host, uint32_t bytes);
    // Takes the storage as it is now, seeing no change.
    void resync();
    // The stretches changed since the last scan or resync, at most one per
    // region; with a range, only the bytes in [lo, hi) are looked at.
    std::vector<Span> scan(uint32_t lo = 0, uint32_t hi = UINT32_MAX);
    // A DMA write (capture) into the storage, which is no store of the CPU's.
    void dma_wrote(uint32_t phys, uint8_t value);

private:
    struct Region {
        uint32_t phys;
        const uint8_t* host;
        std::vector<uint8_t> shadow;
    };
    std::vector<Region> regions_;
};

}  // namespace sim
