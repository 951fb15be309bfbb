#include "tools/tvdos/virtual_dma.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace tvdos {

using sim::MemoryView;
using sim::Processor;
using sim::X86Registers;

namespace {

constexpr uint16_t kBiosDataSegment = 0x0040;
constexpr uint16_t kBiosFlags = 0x007B;
constexpr uint8_t kVdsPresent = 0x20;

constexpr uint16_t kVersion = 0x8102, kLock = 0x8103, kUnlock = 0x8104, kRequestBuffer = 0x8107,
                   kReleaseBuffer = 0x8108;
constexpr uint8_t kMajor = 1, kMinor = 0;
constexpr uint16_t kProductNumber = 0x5456;  // "TV"

// DX of the lock: bit 1 copy into the buffer, bit 2 no buffer for a region
// that is not contiguous or crosses the boundary of bit 4 (64 KB) or 5 (128 KB).
constexpr uint16_t kCopy = 0x0002, kNoBuffer = 0x0004, kNoRemap = 0x0008, kNoCross64K = 0x0010, kNoCross128K = 0x0020;
constexpr uint16_t kLockFlags = kCopy | kNoBuffer | kNoRemap | kNoCross64K | kNoCross128K;
constexpr uint16_t kBufferId = 1;
constexpr uint8_t kOk = 0;

// The DDS: region size, offset, segment, buffer ID, physical address.
constexpr uint16_t kDdsSize = 0x00, kDdsOffset = 0x04, kDdsSegment = 0x08, kDdsBuffer = 0x0A, kDdsPhysical = 0x0C;

uint32_t read32(const Processor& cpu, uint16_t segment, uint16_t offset) {
    return cpu.read16(segment, offset) | uint32_t{cpu.read16(segment, static_cast<uint16_t>(offset + 2))} << 16;
}

void write32(Processor& cpu, uint16_t segment, uint16_t offset, uint32_t value) {
    cpu.write16(segment, offset, static_cast<uint16_t>(value));
    cpu.write16(segment, static_cast<uint16_t>(offset + 2), static_cast<uint16_t>(value >> 16));
}

bool crosses(uint32_t first, uint32_t size, uint32_t alignment) {
    return size > 0 && first / alignment != (first + size - 1) / alignment;
}

}  // namespace

bool VirtualDma::install(sim::Machine& machine, uint16_t psp, std::string& error) {
    const uint32_t first = uint32_t{psp} * 16 / MemoryView::kPageBytes * MemoryView::kPageBytes;
    extended_.assign(kConventionalTop + kUpperShift - kLowerShift, 0);
    if (!machine.add_memory(kExtendedBase, extended_.data(), static_cast<uint32_t>(extended_.size()))) {
        error = "the machine has memory where the memory manager's extended memory goes";
        return false;
    }
    view_.emplace(machine.ram());
    const auto show = [&](uint32_t from, uint32_t to, uint32_t shift) {
        if (from < to) view_->remap(from, to - from, from + shift, extended_.data() + (from + shift - kExtendedBase));
    };
    show(first, std::max(first, kSeam), kLowerShift);
    show(std::max(first, kSeam), kConventionalTop, kUpperShift);
    return true;
}

void VirtualDma::announce(Processor& cpu) const {
    cpu.write8(kBiosDataSegment, kBiosFlags, cpu.read8(kBiosDataSegment, kBiosFlags) | kVdsPresent);
}

void VirtualDma::service(Processor& cpu) {
    X86Registers r = cpu.registers();
    uint8_t result = kOk;
    switch (r.ax) {
        case kVersion: result = version(cpu, r); break;
        case kLock: result = lock(cpu, r); break;
        case kUnlock: result = unlock(cpu, r); break;
        case kRequestBuffer: result = request_buffer(cpu, r); break;
        case kReleaseBuffer: result = release_buffer(cpu, r); break;
        default: {
            char text[64];
            std::snprintf(text, sizeof text, "VDS service INT 4Bh AX=%04Xh is not provided", r.ax);
            cpu.fault(text);
            return;
        }
    }
    if (result != kOk) r.ax = static_cast<uint16_t>((r.ax & 0xFF00) | result);
    cpu.set_registers(r);
    cpu.set_caller_flags(sim::x86_flags::kCarry, result != kOk);
}

VirtualDma::Descriptor VirtualDma::read_descriptor(const Processor& cpu, const X86Registers& r) const {
    const auto at = [&](uint16_t field) { return static_cast<uint16_t>(r.di + field); };
    return Descriptor{read32(cpu, r.es, at(kDdsSize)), read32(cpu, r.es, at(kDdsOffset)),
                      cpu.read16(r.es, at(kDdsSegment)), cpu.read16(r.es, at(kDdsBuffer)),
                      read32(cpu, r.es, at(kDdsPhysical))};
}

void VirtualDma::write_descriptor(Processor& cpu, const X86Registers& r, const Descriptor& d) const {
    const auto at = [&](uint16_t field) { return static_cast<uint16_t>(r.di + field); };
    write32(cpu, r.es, at(kDdsSize), d.size);
    cpu.write16(r.es, at(kDdsBuffer), d.buffer);
    write32(cpu, r.es, at(kDdsPhysical), d.physical);
}

// How many bytes from linear on lie one after another in physical memory,
// up to limit.
uint32_t VirtualDma::contiguous_bytes(uint32_t linear, uint32_t limit) const {
    const uint32_t start = view_->physical(linear);
    uint32_t bytes = std::min(limit, MemoryView::kPageBytes - linear % MemoryView::kPageBytes);
    while (bytes < limit && view_->physical(linear + bytes) == start + bytes)
        bytes = std::min(limit, bytes + MemoryView::kPageBytes);
    return bytes;
}

bool VirtualDma::in_conventional(const Descriptor& d) const {
    return d.offset <= MemoryView::kBytes && uint64_t{d.linear()} + d.size <= MemoryView::kBytes;
}

uint8_t* VirtualDma::buffer() { return extended_.data() + (kBufferPhysical - kExtendedBase); }

void VirtualDma::copy_to_buffer(const Descriptor& d) {
    for (uint32_t i = 0; i < d.size; ++i) buffer()[i] = *view_->host(d.linear() + i);
}

void VirtualDma::copy_from_buffer(const Descriptor& d) {
    for (uint32_t i = 0; i < d.size; ++i) *view_->host(d.linear() + i) = buffer()[i];
}

uint8_t VirtualDma::version(Processor&, X86Registers& r) {
    if (r.dx != 0) return reserved_flags;
    r.ax = kMajor << 8 | kMinor;
    r.bx = kProductNumber;
    r.cx = 0;
    r.dx = 0;  // an AT bus, the buffer outside the first megabyte, no remapping, memory not contiguous
    r.si = static_cast<uint16_t>(kBufferBytes >> 16);
    r.di = static_cast<uint16_t>(kBufferBytes);
    return kOk;
}

// A contiguous region is locked where it lies; any other gets the buffer,
// unless DX asks for none: then the size says how much from the start would do.
uint8_t VirtualDma::lock(Processor& cpu, X86Registers& r) {
    if (r.dx & ~kLockFlags) return reserved_flags;
    Descriptor d = read_descriptor(cpu, r);
    if (!in_conventional(d)) return invalid_region;
    const uint32_t contiguous = contiguous_bytes(d.linear(), d.size);
    const uint32_t physical = view_->physical(d.linear());
    const uint32_t alignment = r.dx & kNoCross64K ? 0x10000 : r.dx & kNoCross128K ? 0x20000 : 0;
    const bool crossing = alignment != 0 && crosses(physical, d.size, alignment);
    if (contiguous == d.size && !crossing) {
        if (locks_.size() == kMaxLocks) return cannot_lock;
        d.buffer = 0;
        d.physical = physical;
        locks_.push_back(Lock{physical, d.size});
        write_descriptor(cpu, r, d);
        return kOk;
    }
    if (r.dx & kNoBuffer) {
        const bool only_crossing = contiguous == d.size;
        d.size = only_crossing ? alignment - physical % alignment : contiguous;
        write_descriptor(cpu, r, d);
        return only_crossing ? crosses_boundary : not_contiguous;
    }
    if (d.size > kBufferBytes) return region_too_large;
    if (buffer_in_use_) return buffer_in_use;
    buffer_in_use_ = true;
    if (r.dx & kCopy) copy_to_buffer(d);
    d.buffer = kBufferId;
    d.physical = kBufferPhysical;
    write_descriptor(cpu, r, d);
    return kOk;
}

uint8_t VirtualDma::unlock(Processor& cpu, X86Registers& r) {
    if (r.dx & ~kCopy) return reserved_flags;
    const Descriptor d = read_descriptor(cpu, r);
    if (d.buffer != 0) return release_buffer(cpu, r);
    const auto held = std::find_if(locks_.begin(), locks_.end(),
                                   [&](const Lock& l) { return l.physical == d.physical && l.size == d.size; });
    if (held == locks_.end()) return not_locked;
    locks_.erase(held);
    return kOk;
}

uint8_t VirtualDma::request_buffer(Processor& cpu, X86Registers& r) {
    if (r.dx & ~kCopy) return reserved_flags;
    Descriptor d = read_descriptor(cpu, r);
    if (d.size > kBufferBytes) return region_too_large;
    if ((r.dx & kCopy) && !in_conventional(d)) return invalid_region;
    if (buffer_in_use_) return buffer_in_use;
    buffer_in_use_ = true;
    if (r.dx & kCopy) copy_to_buffer(d);
    d.buffer = kBufferId;
    d.physical = kBufferPhysical;
    d.size = kBufferBytes;
    write_descriptor(cpu, r, d);
    return kOk;
}

uint8_t VirtualDma::release_buffer(Processor& cpu, X86Registers& r) {
    if (r.dx & ~kCopy) return reserved_flags;
    const Descriptor d = read_descriptor(cpu, r);
    if (d.buffer != kBufferId || !buffer_in_use_) return invalid_buffer;
    if (r.dx & kCopy) {
        if (d.size > kBufferBytes || !in_conventional(d)) return invalid_region;
        copy_from_buffer(d);
    }
    buffer_in_use_ = false;
    return kOk;
}

}  // namespace tvdos
