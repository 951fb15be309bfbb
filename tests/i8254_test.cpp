// The 8254 timer through its ports: the periods of modes 0, 2 and 3 as
// channel 0's OUT shows them, counter latch, LSB/MSB access and read-back.
#include "sim/i8254.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

constexpr uint16_t kControl = 3;
constexpr int64_t kSecond = 1'000'000'000;

struct Timer {
    sim::Clock clock;
    sim::I8254 pit{clock};
    int rises = 0;
    std::vector<sim::Nanos> rise_times;
    sim::Nanos now = 0;
    Timer() {
        clock.add(pit);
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
            clock.advance_to(now);
        }
        now = until;
        clock.advance_to(until);
    }
};

struct PeriodCase {
    const char* name;
    uint8_t control;
    uint16_t count;
    int rises_in_a_second;
};
// Its name in the test's name and in failures.
void PrintTo(const PeriodCase& c, std::ostream* os) { *os << c.name; }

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

INSTANTIATE_TEST_SUITE_P(I8254, TimerPeriod,
                         testing::Values(PeriodCase{"mode3_full_count", 0x36, 0, 18},  // 1193182 / 65536 = 18.2 Hz
                                         PeriodCase{"mode3_1khz", 0x36, 1193, 1000},   // 1000.15 Hz
                                         PeriodCase{"mode2_1khz", 0x34, 1193, 1000},
                                         PeriodCase{"mode0_once", 0x30, 1000,
                                                    1}),  // terminal count once, OUT stays high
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
    sim::Clock clock;
    sim::I8254 pit{clock};
    clock.add(pit);
    pit.write(kControl, 0x34);  // channel 0, LSB then MSB, mode 2
    pit.write(0, 0x10);
    pit.write(0, 0x27);               // 10000
    clock.advance_to(838 * 100 + 1);  // about 100 ticks, the first of which loads the count
    pit.write(kControl, 0x00);        // latch channel 0
    clock.advance_to(kSecond / 10);   // counting goes on; the latch does not
    const int low = pit.read(0);
    const int high = pit.read(0);
    const int latched = high << 8 | low;
    EXPECT_GE(latched, 10000 - 100);
    EXPECT_LE(latched, 10000 - 98);

    pit.write(kControl, 0x50);  // channel 1, LSB only, mode 0
    pit.write(1, 200);
    EXPECT_EQ(pit.read(1), 200);  // not yet loaded into the counter
    clock.advance_to(kSecond / 10 + 838 * 51);
    EXPECT_LE(pit.read(1), 150);
    EXPECT_GE(pit.read(1), 148);
}

TEST(I8254, ReadBackGivesStatusWithOutAndNullCount) {
    sim::Clock clock;
    sim::I8254 pit{clock};
    clock.add(pit);
    pit.write(kControl, 0x36);                   // channel 0, both bytes, mode 3
    pit.write(kControl, 0xE2);                   // read-back: status only, channel 0
    EXPECT_EQ(pit.read(0), 0x80 | 0x40 | 0x36);  // OUT high, null count, access 3, mode 3
    pit.write(0, 0);
    pit.write(0, 0);
    clock.advance_to(10'000);
    pit.write(kControl, 0xE2);
    EXPECT_EQ(pit.read(0), 0x80 | 0x36);  // counting: no null count
}

// Mode 0 with a two-byte count: the first byte of a new count stops the
// counter where it is and sets OUT low at once; NULL COUNT rises only with
// the second byte, which is loaded on the next clock.
TEST(I8254, ModeZeroNewCountWrittenOneByteAtATime) {
    struct Step {
        sim::Nanos at;
        uint16_t port;
        uint8_t value;
        bool read;  // value is what the read gives
    };
    constexpr sim::Nanos kTick = 839;  // 1 / 1.193182 MHz, rounded up
    const struct {
        const char* name;
        std::vector<Step> steps;
    } scripts[] = {
        {"while counting",
         {
             {0, kControl, 0x30, false},  // channel 0, both bytes, mode 0
             {0, 0, 0xFF, false},
             {0, 0, 0xFF, false},
             // 33.51 ms are 39983 input clocks, the first of which loads FFFFh.
             {33'510'000, 0, 0x10, false},
             {33'510'000, kControl, 0x00, false},  // latch
             {33'510'000, 0, 0xD1, true},
             {33'510'000, 0, 0x63, true},
             {33'510'000, kControl, 0xE2, false},  // read-back status of channel 0
             {33'510'000, 0, 0x30, true},          // OUT low, no NULL COUNT, both bytes, mode 0
             {43'510'000, kControl, 0x00, false},
             {43'510'000, 0, 0xD1, true},  // held
             {43'510'000, 0, 0x63, true},
             {43'510'000, 0, 0x00, false},  // the second byte: 0010h
             {43'510'000, kControl, 0xE2, false},
             {43'510'000, 0, 0x70, true},  // NULL COUNT until the next clock
             {43'510'000 + kTick, kControl, 0xE2, false},
             {43'510'000 + kTick, 0, 0x30, true},
             {43'510'000 + 18 * kTick, kControl, 0xE2, false},
             {43'510'000 + 18 * kTick, 0, 0xB0, true},  // 16 clocks later: OUT high
         }},
        {"after terminal count",
         {
             {0, kControl, 0x30, false},
             {0, 0, 0x00, false},
             {0, 0, 0x01, false},               // 0100h
             {300'000, kControl, 0xE2, false},  // 357 clocks: past terminal count
             {300'000, 0, 0xB0, true},
             {300'000, 0, 0x20, false},
             {300'000, kControl, 0xE2, false},
             {300'000, 0, 0x30, true},  // OUT low at once
             {300'000, kControl, 0x00, false},
             {300'000, 0, 0x9C, true},  // the count went on past zero: FF9Ch
             {300'000, 0, 0xFF, true},
         }},
    };
    for (const auto& script : scripts) {
        sim::Clock clock;
        sim::I8254 pit{clock};
        clock.add(pit);
        for (size_t i = 0; i < script.steps.size(); ++i) {
            const Step& step = script.steps[i];
            SCOPED_TRACE(testing::Message() << script.name << " step " << i);
            clock.advance_to(step.at);
            if (step.read) EXPECT_EQ(pit.read(step.port), step.value);
            else pit.write(step.port, step.value);
        }
    }
}

}  // namespace
