// Fuzz harness for tvdos's memory manager (tools/tvdos/virtual_dma.*): any
// sequence of INT 4Bh calls that a program makes, with any flags and any
// DMA descriptor, for a program anywhere in memory. Under the sanitizers
// no service reaches past the memory it has; a region locked in place is
// contiguous in physical memory as the processor's view shows it, starts
// where the view puts its first byte, and keeps within the boundary it
// asked for; one in the buffer gets the buffer; a refusal for want of
// contiguous memory says how much from the start would do.
#include <cstdint>
#include <memory>
#include <string>

#include "audio/backends.h"
#include "sim/machine.h"
#include "sim/processor.h"
#include "tests/fuzz/fuzz_support.h"
#include "tools/tvdos/virtual_dma.h"

namespace {

using tvdos::VirtualDma;

constexpr uint16_t kFunctions[] = {0x8102, 0x8103, 0x8104, 0x8107, 0x8108, 0x8105};
constexpr uint16_t kLock = 0x8103;
constexpr uint16_t kNoBuffer = 0x0004, kNoCross64K = 0x0010;
constexpr uint16_t kDdsOffset = 0x0080;
constexpr uint16_t kStackTop = 0xFFF0;
constexpr int kMaxCalls = 8;
constexpr uint32_t kMegabyte = 0x100000;

class NoFirmware final : public sim::Processor::Firmware {
public:
    void call(uint8_t, sim::Processor&) override {}
};

struct Dds {
    uint32_t size, offset;
    uint16_t segment, buffer;
    uint32_t physical;
};

uint32_t Read32(const sim::Processor& cpu, uint16_t segment, uint16_t offset) {
    return cpu.read16(segment, offset) | uint32_t{cpu.read16(segment, static_cast<uint16_t>(offset + 2))} << 16;
}

void Write32(sim::Processor& cpu, uint16_t segment, uint16_t offset, uint32_t v) {
    cpu.write16(segment, offset, static_cast<uint16_t>(v));
    cpu.write16(segment, static_cast<uint16_t>(offset + 2), static_cast<uint16_t>(v >> 16));
}

Dds ReadDds(const sim::Processor& cpu, uint16_t segment) {
    return Dds{Read32(cpu, segment, kDdsOffset), Read32(cpu, segment, kDdsOffset + 4),
               cpu.read16(segment, kDdsOffset + 8), cpu.read16(segment, kDdsOffset + 10),
               Read32(cpu, segment, kDdsOffset + 12)};
}

void WriteDds(sim::Processor& cpu, uint16_t segment, const Dds& d) {
    Write32(cpu, segment, kDdsOffset, d.size);
    Write32(cpu, segment, kDdsOffset + 4, d.offset);
    cpu.write16(segment, kDdsOffset + 8, d.segment);
    cpu.write16(segment, kDdsOffset + 10, d.buffer);
    Write32(cpu, segment, kDdsOffset + 12, d.physical);
}

// Sizes and offsets near the memory's own, half of the time.
uint32_t Number(fuzz::ByteReader& in, uint32_t small) {
    const uint32_t n = in.u32();
    return (n & 1) != 0 ? (n >> 1) % small : n;
}

void CheckLocked(const sim::MemoryView& view, const Dds& asked, const Dds& got, uint16_t flags) {
    const uint32_t linear = uint32_t{asked.segment} * 16 + asked.offset;
    FUZZ_CHECK(linear <= kMegabyte && asked.size <= kMegabyte - linear, "a lock in the first megabyte");
    if (got.buffer != 0) {
        FUZZ_CHECK(got.physical == VirtualDma::kBufferPhysical && asked.size <= VirtualDma::kBufferBytes,
                   "a lock in the buffer fits it");
        return;
    }
    FUZZ_CHECK(asked.size == 0 || got.physical == view.physical(linear), "locked where the first byte lies");
    for (uint32_t at = 0; at < asked.size;
         at += sim::MemoryView::kPageBytes - (linear + at) % sim::MemoryView::kPageBytes)
        FUZZ_CHECK(view.physical(linear + at) == got.physical + at, "a region locked in place is contiguous");
    if ((flags & kNoCross64K) != 0 && asked.size > 0)
        FUZZ_CHECK(got.physical >> 16 == (got.physical + asked.size - 1) >> 16, "within its 64 KB page");
}

void CheckRefused(const sim::MemoryView& view, const Dds& asked, const Dds& got, uint8_t error) {
    if (error != VirtualDma::not_contiguous) return;
    const uint32_t linear = uint32_t{asked.segment} * 16 + asked.offset;
    FUZZ_CHECK(got.size < asked.size, "the contiguous part is shorter than the region");
    const uint32_t start = view.physical(linear);
    for (uint32_t at = 0; at < got.size; ++at)
        FUZZ_CHECK(view.physical(linear + at) == start + at, "the size said is contiguous");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::ByteReader in(data, size);
    const auto psp = static_cast<uint16_t>(0x0900 + (in.byte() * 0x90) % (0x9000 - 0x0900 + 1));
    sim::MachineConfig config = sim::builtin_machine();
    config.clock = sim::ClockKind::virtual_time;
    config.output = "null";
    std::string error;
    VirtualDma vds;
    audio::Services audio;
    FUZZ_CHECK(audio::open_services(config.output, false, config.input, "tvdos", audio, error), error);
    std::unique_ptr<sim::Machine> machine =
        sim::Machine::create(config, std::move(audio), error, sim::Machine::Runner::x86_core);
    FUZZ_CHECK(machine != nullptr, error);
    FUZZ_CHECK(vds.install(*machine, psp, error), error);
    NoFirmware firmware;
    std::unique_ptr<sim::Processor> cpu =
        sim::Processor::create(*machine, firmware, error, {sim::CpuModel::i386, &vds.view()});
    FUZZ_CHECK(cpu != nullptr, error);
    for (int call = 0; call < kMaxCalls && !in.empty(); ++call) {
        const uint16_t function = kFunctions[in.byte() % (sizeof kFunctions / sizeof kFunctions[0])];
        const uint16_t flags = in.u16();
        Dds asked{Number(in, 0x30000), Number(in, 0x10000), in.u16(), in.u16(), in.u32()};
        if ((flags & 1) != 0) asked.segment = psp;
        WriteDds(*cpu, psp, asked);
        sim::X86Registers r = cpu->registers();
        r.ax = function;
        r.dx = flags;
        r.es = r.ss = psp;
        r.di = kDdsOffset;
        r.sp = kStackTop;
        cpu->set_registers(r);
        vds.service(*cpu);
        if (function == 0x8105) break;  // not provided: the run stops there
        const bool refused = (cpu->read16(psp, kStackTop + 4) & sim::x86_flags::kCarry) != 0;
        const Dds got = ReadDds(*cpu, psp);
        if (function != kLock) continue;
        if (!refused) CheckLocked(vds.view(), asked, got, flags);
        else if ((flags & kNoBuffer) != 0)
            CheckRefused(vds.view(), asked, got, static_cast<uint8_t>(cpu->registers().ax));
    }
    return 0;
}
