// hw.h on the simulated PC/AT: every operation goes to the bound machine.
#include <cstdio>
#include <cstdlib>

#include "hw/host/sim_binding.h"
#include "hw/hw.h"
#include "sim/machine.h"

namespace {

sim::Machine* g_machine = nullptr;

struct StorageEntry {
    void* base;
    uint32_t bytes;
};
// Filled by static constructors before main; constant-initialised, so the
// order of those constructors does not matter.
constexpr int kMaxStorage = 4;
StorageEntry g_storage[kMaxStorage];
int g_storage_count = 0;

sim::Machine& machine() {
    if (!g_machine) {
        std::fputs("tvplay: hardware access with no machine bound\n", stderr);
        std::abort();
    }
    return *g_machine;
}

FarAddress to_far(sim::FarPtr p) { return FarAddress{p.segment, p.offset}; }

}  // namespace

namespace hw {

bool BindMachine(sim::Machine* m, std::string& error) {
    g_machine = m;
    if (!m) return true;
    for (int i = 0; i < g_storage_count; ++i) {
        if (!m->place_dma_storage(static_cast<uint8_t*>(g_storage[i].base), g_storage[i].bytes)) {
            error = "the program's DMA storage does not fit in physical memory at the machine's DmaBufferPhys";
            g_machine = nullptr;
            return false;
        }
    }
    return true;
}

sim::Machine* BoundMachine() { return g_machine; }

}  // namespace hw

DmaStorage::DmaStorage(void* base, uint32_t bytes) noexcept {
    if (g_storage_count < kMaxStorage) g_storage[g_storage_count++] = StorageEntry{base, bytes};
}

PortValue PortRead(PortNumber port) { return machine().port_read(port); }

void PortWrite(PortNumber port, unsigned value) { machine().port_write(port, static_cast<uint8_t>(value)); }

void DisableInterrupts() { machine().disable_interrupts(); }

void EnableInterrupts() { machine().enable_interrupts(); }

FarAddress GetIntVector(uint8_t vector) { return to_far(machine().get_vector(vector)); }

void SetIntVector(uint8_t vector, FarAddress handler) {
    machine().set_vector(vector, sim::FarPtr{handler.segment, handler.offset});
}

FarAddress InterruptRoutineAddress(InterruptRoutine routine) { return to_far(machine().routine_address(routine)); }

PhysAddress PhysicalAddress(const volatile void* object) {
    const auto phys = machine().physical_of(object);
    if (!phys) return PhysAddress{0xFFFF, 0xFF};
    return PhysAddress{static_cast<uint16_t>(*phys & 0xFFFF), static_cast<uint8_t>(*phys >> 16)};
}

void WaitForInterrupt() { machine().halt(); }

void EnableInterruptsAndWait() { machine().enable_interrupts_and_halt(); }

uint32_t MonotonicMillis() { return machine().millis(); }
