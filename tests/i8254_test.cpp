// The 8254 timer through its ports: the periods of modes 0, 2 and 3 as
// channel 0's OUT shows them, counter latch, LSB/MSB access and read-back.
#include <gtest/gtest.h>

#include "sim/i8254.h"

namespace {

constexpr uint16_t kControl = 3;
constexpr int64_t kSecond = 1'000'000'000;

struct Timer {
    sim::I8254 pit;
    int rises = 0;
    std::vector<sim::Nanos> rise_times;
    sim::Nanos now = 0;
    Timer() {
        pit.on_out0_change = [this](bool level) {
            if (level) {
                ++rises;
                rise_times.push_back(now);
            }
        };
    }
    void run(sim::Nanos until) {
        while (pit.next_event() <= until) {
            now = pit.next_event();
            pit.run_until(now);
        }
        now = until;
        pit.run_until(until);
    }
};

struct PeriodCase {
    const char* name;
    uint8_t control;
    uint16_t count;
    int rises_in_a_second;
};

class TimerPeriod : public testing::TestWithParam<PeriodCase> {};

TEST_P(TimerPeriod, Out0RisesAtTheProgrammedRate) {
    const PeriodCase& c = GetParam();
    Timer t;
    t.pit.write(kControl, c.control);
    t.pit.write(0, static_cast<uint8_t>(c.count));
    t.pit.write(0, static_cast<uint8_t>(c.count >> 8));
    t.rises = 0;  // programming may raise OUT; count from the load on
    t.run(kSecond);
    EXPECT_EQ(t.rises, c.rises_in_a_second);
}

INSTANTIATE_TEST_SUITE_P(
    I8254, TimerPeriod,
    testing::Values(PeriodCase{"mode3_full_count", 0x36, 0, 18},    // 1193182 / 65536 = 18.2 Hz
                    PeriodCase{"mode3_1khz", 0x36, 1193, 1000},     // 1000.15 Hz
                    PeriodCase{"mode2_1khz", 0x34, 1193, 1000},
                    PeriodCase{"mode0_once", 0x30, 1000, 1}),       // terminal count once, OUT stays high
    [](const testing::TestParamInfo<PeriodCase>& info) { return std::string(info.param.name); });

TEST(I8254, FullCountPeriodIs54Point9Milliseconds) {
    Timer t;
    t.pit.write(kControl, 0x36);
    t.pit.write(0, 0);
    t.pit.write(0, 0);
    t.rise_times.clear();
    t.run(200'000'000);
    ASSERT_GE(t.rise_times.size(), 3u);
    // 65536 / 1193182 s = 54925.4 us between rises.
    EXPECT_NEAR(static_cast<double>(t.rise_times[2] - t.rise_times[1]), 54'925'400.0, 1000.0);
}

TEST(I8254, LatchFreezesTheCountAndLsbOnlyAccessTakesOneByte) {
    sim::I8254 pit;
    pit.write(kControl, 0x34);  // channel 0, LSB then MSB, mode 2
    pit.write(0, 0x10);
    pit.write(0, 0x27);         // 10000
    pit.run_until(838 * 100 + 1);  // about 100 ticks, the first of which loads the count
    pit.write(kControl, 0x00);  // latch channel 0
    pit.run_until(kSecond / 10);   // counting goes on; the latch does not
    const int low = pit.read(0);
    const int high = pit.read(0);
    const int latched = high << 8 | low;
    EXPECT_GE(latched, 10000 - 100);
    EXPECT_LE(latched, 10000 - 98);

    pit.write(kControl, 0x50);  // channel 1, LSB only, mode 0
    pit.write(1, 200);
    EXPECT_EQ(pit.read(1), 200);  // not yet loaded into the counter
    pit.run_until(kSecond / 10 + 838 * 51);
    EXPECT_LE(pit.read(1), 150);
    EXPECT_GE(pit.read(1), 148);
}

TEST(I8254, ReadBackGivesStatusWithOutAndNullCount) {
    sim::I8254 pit;
    pit.write(kControl, 0x36);       // channel 0, both bytes, mode 3
    pit.write(kControl, 0xE2);       // read-back: status only, channel 0
    EXPECT_EQ(pit.read(0), 0x80 | 0x40 | 0x36);  // OUT high, null count, access 3, mode 3
    pit.write(0, 0);
    pit.write(0, 0);
    pit.run_until(10'000);
    pit.write(kControl, 0xE2);
    EXPECT_EQ(pit.read(0), 0x80 | 0x36);         // counting: no null count
}

}  // namespace
