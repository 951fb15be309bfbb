// The port bus and physical memory, below every chip.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <vector>

#include "sim/memory.h"
#include "sim/memory_watch.h"
#include "sim/port_bus.h"

namespace {

class Latches final : public sim::PortDevice {
public:
    std::array<uint8_t, 4> regs{};
    uint8_t read(uint16_t offset) override { return regs.at(offset); }
    void write(uint16_t offset, uint8_t value) override { regs.at(offset) = value; }
};

TEST(PortBus, UnansweredPortsFloatHighAndIgnoreWrites) {
    sim::PortBus bus;
    Latches chip;
    ASSERT_TRUE(bus.map(0x534, 4, chip, "codec"));
    bus.write(0x533, 0x12);
    bus.write(0x538, 0x34);
    EXPECT_EQ(bus.read(0x533), 0xFF);
    EXPECT_EQ(bus.read(0x538), 0xFF);
    EXPECT_EQ(bus.read(0x0000), 0xFF);
    EXPECT_EQ(bus.read(0xFFFF), 0xFF);
    EXPECT_EQ(chip.regs, (std::array<uint8_t, 4>{}));
}

TEST(PortBus, ChipSeesItsOwnOffsets) {
    sim::PortBus bus;
    Latches chip;
    ASSERT_TRUE(bus.map(0x534, 4, chip, "codec"));
    bus.write(0x536, 0xAB);
    EXPECT_EQ(chip.regs[2], 0xAB);
    EXPECT_EQ(bus.read(0x536), 0xAB);
    EXPECT_EQ(bus.owner(0x537), "codec");
    EXPECT_EQ(bus.owner(0x538), "");
}

TEST(PortBus, EachPortReachesAtMostOneChip) {
    sim::PortBus bus;
    Latches a, b;
    ASSERT_TRUE(bus.map(0x330, 4, a, "a"));
    EXPECT_FALSE(bus.map(0x333, 2, b, "b"));
    EXPECT_FALSE(bus.map(0xFFFE, 4, b, "b"));  // past the end of the port space
    EXPECT_TRUE(bus.map(0x334, 2, b, "b"));
    bus.write(0x333, 1);
    bus.write(0x334, 2);
    EXPECT_EQ(a.regs[3], 1);
    EXPECT_EQ(b.regs[0], 2);
}

TEST(PhysicalMemory, MapsHostStorageAndFloatsElsewhere) {
    sim::PhysicalMemory mem;
    std::array<uint8_t, 16> ram{};
    ASSERT_TRUE(mem.map(0x2FFF8, ram.data(), ram.size()));
    mem.write(0x2FFF8, 0x11);
    mem.write(0x30007, 0x22);
    mem.write(0x30008, 0x33);  // one past the end: dropped
    EXPECT_EQ(ram[0], 0x11);
    EXPECT_EQ(ram[15], 0x22);
    EXPECT_EQ(mem.read(0x30008), 0xFF);
    EXPECT_EQ(mem.read(0x2FFF7), 0xFF);
    EXPECT_EQ(mem.physical_of(&ram[9]), 0x30001u);
    int elsewhere = 0;
    EXPECT_FALSE(mem.physical_of(&elsewhere).has_value());
}

// A block is the bytes one by one: mapped ones from their regions, the
// rest floating high on read and dropped on write.
TEST(PhysicalMemory, BlocksAreTheBytesOneByOne) {
    sim::PhysicalMemory mem;
    std::array<uint8_t, 8> a{1, 2, 3, 4, 5, 6, 7, 8}, b{9, 10, 11, 12, 13, 14, 15, 16};
    ASSERT_TRUE(mem.map(0x1000, a.data(), a.size()));
    ASSERT_TRUE(mem.map(0x100A, b.data(), b.size()));  // two unmapped bytes between
    std::array<uint8_t, 20> block{};
    mem.read_block(0x0FFE, block.data(), block.size());
    for (uint32_t i = 0; i < block.size(); ++i) EXPECT_EQ(block[i], mem.read(0x0FFE + i)) << i;
    EXPECT_EQ(block[0], 0xFF);
    EXPECT_EQ(block[2], 1);
    EXPECT_EQ(block[10], 0xFF);
    EXPECT_EQ(block[12], 9);

    EXPECT_EQ(mem.span(0x1002, 6), a.data() + 2);
    EXPECT_EQ(mem.span(0x1002, 7), nullptr) << "runs past its region";
    EXPECT_EQ(mem.span(0x0FFF, 2), nullptr) << "starts before it";

    std::array<uint8_t, 20> in{};
    for (size_t i = 0; i < in.size(); ++i) in[i] = static_cast<uint8_t>(0xA0 + i);
    mem.write_block(0x0FFE, in.data(), in.size());
    EXPECT_EQ(a[0], 0xA2);
    EXPECT_EQ(a[7], 0xA9);
    EXPECT_EQ(b[0], 0xAC);
    EXPECT_EQ(b[7], 0xB3);
}

TEST(PhysicalMemory, RejectsOverlapAndTheEndOfTheAddressSpace) {
    sim::PhysicalMemory mem;
    std::array<uint8_t, 16> a{}, b{};
    ASSERT_TRUE(mem.map(0x1000, a.data(), a.size()));
    EXPECT_FALSE(mem.map(0x100F, b.data(), b.size()));
    EXPECT_FALSE(mem.map(0xFFFFF8, b.data(), b.size()));
    EXPECT_TRUE(mem.map(0xFFFFF0, b.data(), b.size()));
}

// The core's RAM: the first megabyte reads as zeros until written, the bus
// and the core see the same bytes, and the megabyte ends where it should.
TEST(PhysicalMemory, RamIsAZeroedMegabyteThatTheBusSharesWithTheCore) {
    constexpr uint32_t kMegabyte = 0x100000;
    sim::PhysicalMemory mem;
    EXPECT_EQ(mem.ram(), nullptr);
    mem.install_ram();
    ASSERT_NE(mem.ram(), nullptr);
    std::vector<uint8_t> all(kMegabyte, 0x5A);
    mem.read_block(0, all.data(), kMegabyte);
    EXPECT_EQ(std::count(all.begin(), all.end(), 0), kMegabyte);
    mem.write(0xFFFFF, 0x77);
    mem.ram()[0x400] = 0x12;
    EXPECT_EQ(mem.ram()[0xFFFFF], 0x77);
    EXPECT_EQ(mem.read(0x400), 0x12);
    EXPECT_EQ(mem.read(kMegabyte), 0xFF);
    EXPECT_EQ(mem.span(0xFFFFF, 2), nullptr) << "runs past the megabyte";
}

// A scan finds the stretch from the first changed byte to the last, wherever
// they fall among the words the comparison steps by, and nothing where
// nothing changed or only the DMA wrote.
TEST(MemoryWatch, AScanSpansTheFirstChangedByteToTheLast) {
    constexpr uint32_t kPhys = 0x21000;
    constexpr size_t kBytes = 45;  // no whole number of words
    struct Case {
        std::vector<size_t> stored;  // offsets the CPU changes
        uint32_t first;
        uint32_t length;  // 0: no span
    } cases[] = {
        {{}, 0, 0},       {{0}, 0, 1},      {{44}, 44, 1},
        {{7}, 7, 1},      {{8}, 8, 1},      {{7, 8}, 7, 2},
        {{3, 40}, 3, 38}, {{0, 44}, 0, 45}, {{17, 18, 19, 20, 21, 22, 23, 24, 25}, 17, 9},
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> storage(kBytes, 0x5A);
        sim::MemoryWatch watch;
        watch.add(kPhys, storage.data(), kBytes);
        for (size_t at : c.stored) storage[at] ^= 0xFF;
        const std::vector<sim::MemoryWatch::Span> spans = watch.scan();
        if (c.length == 0) {
            EXPECT_TRUE(spans.empty()) << c.stored.size();
            continue;
        }
        ASSERT_EQ(spans.size(), 1u) << c.first;
        EXPECT_EQ(spans[0].phys, kPhys + c.first);
        EXPECT_EQ(spans[0].length, c.length) << c.first;
        EXPECT_TRUE(watch.scan().empty()) << "seen again at " << c.first;
    }
    std::vector<uint8_t> storage(kBytes, 0);
    sim::MemoryWatch watch;
    watch.add(kPhys, storage.data(), kBytes);
    storage[9] = 0x11;
    watch.dma_wrote(kPhys + 9, 0x11);
    EXPECT_TRUE(watch.scan().empty()) << "the DMA's write taken for a store";
}

}  // namespace
