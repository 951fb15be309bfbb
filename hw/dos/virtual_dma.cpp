// The Virtual DMA Services' lock and unlock (functions 8103h and 8104h) with
// the DMA descriptor structure (DDS) that they take.
#include "hw/dos/virtual_dma.h"

#include "hw/dos/dos_calls.h"
#include "hw/dos/far_memory.h"

namespace {

constexpr uint16_t BIOS_DATA_SEGMENT = 0x0040;
constexpr uint16_t BIOS_FLAGS = 0x007B;
constexpr uint8_t VDS_PRESENT = 0x20;
constexpr uint16_t VDS_LOCK = 0x8103;
constexpr uint16_t VDS_UNLOCK = 0x8104;
// Lock in place or fail: a buffer of the manager's own would not follow the
// halves that the program fills while the transfer runs.
constexpr uint16_t VDS_NO_BUFFER = 0x0004;
constexpr uint16_t CARRY_FLAG = 0x0001;
constexpr int MAX_REGIONS = 4;
// The services' codes for what the runtime refuses itself: a lock that came
// back in a buffer after all, and a region the 8237's 24 address bits miss.
constexpr uint8_t VDS_NOT_CONTIGUOUS = 0x01;
constexpr uint8_t VDS_INVALID_REGION = 0x07;
constexpr uint32_t DMA_ADDRESS_LIMIT = 0x1000000;
// Reported when more regions were declared than there is room for.
constexpr uint8_t TOO_MANY_REGIONS = 0xFF;

struct DmaDescriptor {
    uint32_t size;
    uint32_t offset;
    uint16_t segment;
    uint16_t bufferId;
    uint32_t physical;
};
static_assert(sizeof(DmaDescriptor) == 16, "the DDS as the services read it");

struct Region {
    const uint8_t* base;
    uint32_t bytes;
    bool locked;
    DmaDescriptor descriptor;
};

Region Regions[MAX_REGIONS];
int RegionCount = 0;
bool Overflow = false;

bool ServicesPresent() { return (FarReadByte(BIOS_DATA_SEGMENT, BIOS_FLAGS) & VDS_PRESENT) != 0; }

uint16_t Offset(const volatile void* pointer) { return static_cast<uint16_t>(reinterpret_cast<uintptr_t>(pointer)); }

// One service on the region's descriptor: 0, or the error code in AL.
uint8_t Call(uint16_t function, uint16_t flags, Region& region) {
    DosRegisters regs{};
    regs.ax = function;
    regs.dx = flags;
    regs.di = Offset(&region.descriptor);
    regs.ds = ProgramSegment();
    regs.es = regs.ds;
    DosInt4B(regs);
    return (regs.flags & CARRY_FLAG) != 0 ? static_cast<uint8_t>(regs.ax) : 0;
}

}  // namespace

DmaStorage::DmaStorage(void* base, uint32_t bytes) noexcept {
    if (RegionCount == MAX_REGIONS) {
        Overflow = true;
        return;
    }
    Regions[RegionCount++] = Region{static_cast<const uint8_t*>(base), bytes, false, {}};
}

uint8_t LockDmaStorage() {
    if (!ServicesPresent()) return 0;
    if (Overflow) return TOO_MANY_REGIONS;
    for (int i = 0; i < RegionCount; ++i) {
        Region& region = Regions[i];
        region.descriptor = DmaDescriptor{region.bytes, Offset(region.base), ProgramSegment(), 0, 0};
        const uint8_t error = Call(VDS_LOCK, VDS_NO_BUFFER, region);
        if (error != 0) return error;
        region.locked = true;
        const DmaDescriptor& d = region.descriptor;
        if (d.bufferId != 0) return VDS_NOT_CONTIGUOUS;
        if (d.physical >= DMA_ADDRESS_LIMIT || region.bytes > DMA_ADDRESS_LIMIT - d.physical) return VDS_INVALID_REGION;
    }
    return 0;
}

void UnlockDmaStorage() {
    for (int i = 0; i < RegionCount; ++i) {
        Region& region = Regions[i];
        if (!region.locked) continue;
        region.descriptor.size = region.bytes;
        (void)Call(VDS_UNLOCK, 0, region);
        region.locked = false;
    }
}

bool LockedPhysicalAddress(const volatile void* object, PhysAddress& address) {
    const auto* byte = static_cast<const volatile uint8_t*>(object);
    for (int i = 0; i < RegionCount; ++i) {
        const Region& region = Regions[i];
        if (!region.locked || byte < region.base || byte >= region.base + region.bytes) continue;
        const uint32_t physical = region.descriptor.physical + static_cast<uint32_t>(byte - region.base);
        address = PhysAddress{static_cast<uint16_t>(physical), static_cast<uint8_t>(physical >> 16)};
        return true;
    }
    return false;
}
