// tvdos's memory manager (--memory-manager vds): the program runs as under
// a memory manager in virtual-8086 mode. Conventional memory from the page
// of the program's PSP up to A0000h is shown from extended memory, as to a
// program loaded high: linear page L lies at physical L + 100000h below
// 50000h and at L + 111000h from there on, so segment * 16 + offset is not
// where the DMA controller finds the program's bytes, and a region across
// 50000h is not contiguous. The Virtual DMA Services (INT 4Bh, announced by
// bit 5 of 0040:007Bh) tell a program where its memory really is: 8102h
// version, 8103h/8104h lock and unlock a region, 8107h/8108h request and
// release the manager's DMA buffer of 64 KB at physical 150000h, with the
// services' documented DMA descriptor structure (DDS) and error codes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "sim/machine.h"
#include "sim/memory_view.h"
#include "sim/processor.h"

namespace tvdos {

class VirtualDma {
public:
    static constexpr uint32_t kExtendedBase = 0x100000;
    static constexpr uint32_t kConventionalTop = 0xA0000;
    // From this linear address on the pages lie kUpperShift higher, not kLowerShift.
    static constexpr uint32_t kSeam = 0x50000;
    static constexpr uint32_t kLowerShift = 0x100000;
    static constexpr uint32_t kUpperShift = 0x111000;
    static constexpr uint32_t kBufferPhysical = 0x150000;
    static constexpr uint32_t kBufferBytes = 0x10000;
    // Regions locked at once; a program that locks more meets a full table.
    static constexpr size_t kMaxLocks = 64;

    // DDS error codes.
    enum Error : uint8_t {
        not_contiguous = 0x01,
        crosses_boundary = 0x02,
        cannot_lock = 0x03,
        region_too_large = 0x05,
        buffer_in_use = 0x06,
        invalid_region = 0x07,
        not_locked = 0x08,
        invalid_buffer = 0x0A,
        reserved_flags = 0x10,
    };

    // Extended memory for a program whose PSP is at psp, added to the
    // machine. False, with one line in error, when the machine has memory
    // there already.
    bool install(sim::Machine& machine, uint16_t psp, std::string& error);
    // The processor's view of the first megabyte (after install).
    const sim::MemoryView& view() const { return *view_; }
    // Sets bit 5 of 0040:007Bh, as a manager with these services does.
    void announce(sim::Processor& cpu) const;
    // INT 4Bh: one of the services, with the carry set and AL the error code
    // on a refusal; a function not provided faults the run.
    void service(sim::Processor& cpu);

private:
    struct Descriptor {
        uint32_t size;
        uint32_t offset;
        uint16_t segment;
        uint16_t buffer;
        uint32_t physical;
        uint32_t linear() const { return uint32_t{segment} * 16 + offset; }
    };
    struct Lock {
        uint32_t physical;
        uint32_t size;
    };

    Descriptor read_descriptor(const sim::Processor& cpu, const sim::X86Registers& r) const;
    void write_descriptor(sim::Processor& cpu, const sim::X86Registers& r, const Descriptor& d) const;
    uint32_t contiguous_bytes(uint32_t linear, uint32_t limit) const;
    bool in_conventional(const Descriptor& d) const;
    void copy_to_buffer(const Descriptor& d);
    void copy_from_buffer(const Descriptor& d);
    uint8_t* buffer();

    uint8_t version(sim::Processor&, sim::X86Registers& r);
    uint8_t lock(sim::Processor&, sim::X86Registers& r);
    uint8_t unlock(sim::Processor&, sim::X86Registers& r);
    uint8_t request_buffer(sim::Processor&, sim::X86Registers& r);
    uint8_t release_buffer(sim::Processor&, sim::X86Registers& r);

    std::vector<uint8_t> extended_;
    std::optional<sim::MemoryView> view_;
    std::vector<Lock> locks_;
    bool buffer_in_use_ = false;
};

}  // namespace tvdos
