// Physical memory as the DMA controller sees it: the program's DMA storage
// placed at fixed physical addresses, and nothing anywhere else; or, for a
// program that runs on the x86 core, 1 MB of RAM that the core and the DMA
// controller share.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace sim {

class PhysicalMemory {
public:
    // Unmapped addresses float high on read and drop writes.
    static constexpr uint8_t kUnmapped = 0xFF;
    // 24 address lines on the PC/AT.
    static constexpr uint32_t kAddressMask = 0xFFFFFF;

    static constexpr uint32_t kRamBytes = 0x100000;

    // The first megabyte as RAM (zeros), a region like placed storage, so
    // that the core and the DMA controller see the same bytes. At power-on,
    // before any storage is placed.
    void install_ram();
    // The RAM's bytes, for the core to run on in place; nullptr without RAM.
    uint8_t* ram() { return ram_.get(); }
    const uint8_t* ram() const { return ram_.get(); }

    // Places host storage at phys. Returns false when it would overlap.
    bool map(uint32_t phys, uint8_t* host, uint32_t bytes);

    uint8_t read(uint32_t phys) const;
    void write(uint32_t phys, uint8_t value);

    // count bytes from phys up, as that many reads or writes would move them;
    // the range stays below the top of the address space.
    void read_block(uint32_t phys, uint8_t* out, uint32_t count) const;
    void write_block(uint32_t phys, const uint8_t* in, uint32_t count);
    // The host bytes of [phys, phys + count) when one region holds them all,
    // else null.
    const uint8_t* span(uint32_t phys, uint32_t count) const;

    // Where a host byte lies in physical memory, if it is mapped.
    std::optional<uint32_t> physical_of(const volatile void* host) const;

    // Told of every write through write() and write_block() (the DMA's and
    // the machine's own), with the first byte and the count: the core that
    // runs code from that memory drops what it translated there.
    void set_ram_observer(std::function<void(uint32_t, uint32_t)> observer) { ram_observer_ = std::move(observer); }

private:
    struct Region {
        uint32_t phys;
        uint8_t* host;
        uint32_t bytes;
    };
    const Region* find(uint32_t phys) const;
    void wrote(uint32_t phys, uint32_t count) const;

    struct FreeBytes {
        void operator()(uint8_t* bytes) const { std::free(bytes); }
    };

    std::vector<Region> regions_;
    // From calloc, which hands fresh pages over as they are: a program that
    // uses a few kilobytes of the megabyte leaves the rest untouched.
    std::unique_ptr<uint8_t[], FreeBytes> ram_;
    std::function<void(uint32_t, uint32_t)> ram_observer_;
};

}  // namespace sim
