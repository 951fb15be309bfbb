// What the processor sees at each 4 KB page of its first megabyte. On a
// plain PC that is the RAM at the same physical address; under a memory
// manager in virtual-8086 mode a page may show other physical memory (a
// program loaded high sees extended memory), and the DMA controller, which
// works on physical addresses, does not see what the program wrote at
// segment * 16 + offset.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

namespace sim {

class MemoryView {
public:
    static constexpr uint32_t kPageBytes = 0x1000;
    static constexpr uint32_t kBytes = 0x100000;
    static constexpr uint32_t kPages = kBytes / kPageBytes;

    // Every page on the RAM at its own address: ram holds kBytes.
    explicit MemoryView(uint8_t* ram);

    // The pages of [linear, linear + bytes) show the physical memory from
    // physical on, whose bytes are host. Whole pages only: false, and
    // nothing changed, for a range that is not page-aligned or leaves the
    // first megabyte.
    bool remap(uint32_t linear, uint32_t bytes, uint32_t physical, uint8_t* host);

    // The byte the processor sees at linear (taken modulo 1 MB).
    uint8_t* host(uint32_t linear) const {
        const Page& p = pages_[(linear / kPageBytes) % kPages];
        return p.host + linear % kPageBytes;
    }
    uint32_t physical(uint32_t linear) const {
        const Page& p = pages_[(linear / kPageBytes) % kPages];
        return p.physical + linear % kPageBytes;
    }
    // Whether some page shows other physical memory than its own address.
    bool remapped() const;

    // The view as stretches of pages whose host bytes follow one another,
    // in linear order: what an engine maps.
    struct Run {
        uint32_t linear;
        uint8_t* host;
        uint32_t bytes;
    };
    std::vector<Run> runs() const;

private:
    struct Page {
        uint8_t* host;
        uint32_t physical;
    };
    std::array<Page, kPages> pages_{};
};

}  // namespace sim
