// What tvdos's DOS costs under the virtual clock: a call, the bytes through
// DOS's sector buffer, and the disk's sectors with their access time.
#include "tools/tvdos/dos_time.h"

#include <gtest/gtest.h>

namespace {

// 180 ns an instruction; a disk of 512000 bytes a second (a sector a
// millisecond) that takes 8 ms to reach a sector.
sim::MachineConfig Disk(uint32_t rate) {
    sim::MachineConfig c;
    c.disk_rate = rate;
    c.disk_access_time = 8'000'000;
    return c;
}

TEST(DosTime, ACallAndTheConsolesBytesCostInstructions) {
    const tvdos::DosTime time(Disk(512000), 180);
    EXPECT_EQ(time.call(), 400 * 180);
    EXPECT_EQ(time.copy(100), 100 * 90);
}

TEST(DosTime, AFileReadCostsItsSectorsAndItsPartSectors) {
    struct Case {
        const char* name;
        uint64_t position, count;
        int64_t buffered_before;
        sim::Nanos expected;
        int64_t buffered_after;
    };
    const Case cases[] = {
        // Two whole sectors straight from the disk.
        {"whole sectors", 0, 1024, -1, 8'000'000 + 2'000'000, -1},
        // Sectors 0 to 5; 468 bytes of the first and 240 of the last through the buffer.
        {"part sectors", 44, 2756, -1, 8'000'000 + 6'000'000 + 708 * 90, 5},
        // The next half: sector 5 is in the buffer already, 6 to 10 come from the disk.
        {"buffered first sector", 2800, 2756, 5, 8'000'000 + 5'000'000 + (272 + 436) * 90, 10},
        // All of it in the buffered sector: no disk at all.
        {"in the buffer", 100, 10, 0, 10 * 90, 0},
        {"nothing", 100, 0, 0, 0, 0},
    };
    const tvdos::DosTime time(Disk(512000), 180);
    for (const Case& c : cases) {
        int64_t buffered = c.buffered_before;
        EXPECT_EQ(time.file_transfer(c.position, c.count, buffered), c.expected) << c.name;
        EXPECT_EQ(buffered, c.buffered_after) << c.name;
    }
}

TEST(DosTime, ADiskRateOfZeroTakesNoTimeAtAll) {
    const tvdos::DosTime time(Disk(0), 180);
    int64_t buffered = -1;
    EXPECT_FALSE(time.takes_time());
    EXPECT_EQ(time.call(), 0);
    EXPECT_EQ(time.copy(100), 0);
    EXPECT_EQ(time.file_transfer(44, 2756, buffered), 0);
}

}  // namespace
