#include "sim/memory.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <new>

namespace sim {

bool PhysicalMemory::map(uint32_t phys, uint8_t* host, uint32_t bytes) {
    if (bytes == 0 || phys > kAddressMask || bytes - 1 > kAddressMask - phys) return false;
    for (const Region& r : regions_)
        if (phys < r.phys + r.bytes && r.phys < phys + bytes) return false;
    regions_.push_back(Region{phys, host, bytes});
    return true;
}

const PhysicalMemory::Region* PhysicalMemory::find(uint32_t phys) const {
    phys &= kAddressMask;
    for (const Region& r : regions_)
        if (phys >= r.phys && phys - r.phys < r.bytes) return &r;
    return nullptr;
}

uint8_t PhysicalMemory::read(uint32_t phys) const {
    const Region* r = find(phys);
    return r ? r->host[(phys & kAddressMask) - r->phys] : kUnmapped;
}

void PhysicalMemory::write(uint32_t phys, uint8_t value) {
    if (const Region* r = find(phys)) r->host[(phys & kAddressMask) - r->phys] = value;
    wrote(phys & kAddressMask, 1);
}

void PhysicalMemory::wrote(uint32_t phys, uint32_t count) const {
    if (ram_observer_) ram_observer_(phys, count);
}

void PhysicalMemory::install_ram() {
    ram_.reset(static_cast<uint8_t*>(std::calloc(kRamBytes, 1)));
    if (!ram_) throw std::bad_alloc();
    regions_.insert(regions_.begin(), Region{0, ram_.get(), kRamBytes});
}

const uint8_t* PhysicalMemory::span(uint32_t phys, uint32_t count) const {
    phys &= kAddressMask;
    for (const Region& r : regions_)
        if (phys >= r.phys && phys - r.phys <= r.bytes && count <= r.bytes - (phys - r.phys))
            return r.host + (phys - r.phys);
    return nullptr;
}

// Regions never overlap, so each byte of the range is in at most one.
void PhysicalMemory::read_block(uint32_t phys, uint8_t* out, uint32_t count) const {
    phys &= kAddressMask;
    if (const uint8_t* in_place = span(phys, count)) {
        std::memcpy(out, in_place, count);
        return;
    }
    std::memset(out, kUnmapped, count);
    for (const Region& r : regions_) {
        const uint32_t first = std::max(phys, r.phys), end = std::min(phys + count, r.phys + r.bytes);
        if (first < end) std::memcpy(out + (first - phys), r.host + (first - r.phys), end - first);
    }
}

void PhysicalMemory::write_block(uint32_t phys, const uint8_t* in, uint32_t count) {
    phys &= kAddressMask;
    for (const Region& r : regions_) {
        const uint32_t first = std::max(phys, r.phys), end = std::min(phys + count, r.phys + r.bytes);
        if (first < end) std::memcpy(r.host + (first - r.phys), in + (first - phys), end - first);
    }
    wrote(phys, count);
}

std::optional<uint32_t> PhysicalMemory::physical_of(const volatile void* host) const {
    const auto p = reinterpret_cast<uintptr_t>(host);
    for (const Region& r : regions_) {
        const auto base = reinterpret_cast<uintptr_t>(r.host);
        if (p >= base && p - base < r.bytes) return r.phys + static_cast<uint32_t>(p - base);
    }
    return std::nullopt;
}

}  // namespace sim
