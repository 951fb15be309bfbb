// Whole runs of the driver under the virtual clock: what the codec plays is
// what the consumer wrote, and what it records is what the consumer gets.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "driver/tonevale.h"
#include "tests/support/driver_reset.h"
#include "tests/support/test_machine.h"

namespace {

using tvtest::SettingsDir;
using tvtest::TempDir;
using tvtest::TestMachine;

class DriverRun : public ::testing::Test {
protected:
    void SetUp() override { tvtest::ResetDriver(); }
};

// Polls for the next half as a consumer does, halting in between.
uint8_t* NextHalf() {
    for (int waits = 0; waits < 1000; ++waits) {
        if (uint8_t* half = TakeFreeBuffer()) return half;
        WaitForInterrupt();
    }
    ADD_FAILURE() << "no half was handed out";
    return nullptr;
}

uint8_t PatternByte(size_t half, size_t i) { return static_cast<uint8_t>(half * 37 + i * 7 + 1); }

TEST_F(DriverRun, PlaysExactlyWhatTheConsumerWrote) {
    struct Case {
        uint16_t rate;
        int16_t stereo, sixteen;
        uint8_t silence;
    };
    const Case cases[] = {{22050, 0, 0, 0x80}, {44100, 1, 1, 0x00}};
    constexpr size_t kHalves = 300;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rate);
        tvtest::ResetDriver();
        TempDir out;
        const std::string wav = out.path() + "/out.wav";
        sim::MachineConfig config;
        config.output = "wav:" + wav;
        TestMachine m(config);
        SettingsDir dir(tvtest::DefaultIni());
        ASSERT_EQ(OpenDriver(), 0);
        ASSERT_EQ(StartDigitalAudio(c.rate, c.stereo, c.sixteen, 0), 0);

        std::vector<uint8_t> expected(2 * tvtest::kHalfBlockBytes, c.silence);  // the block as the start left it
        for (size_t half = 0; half < kHalves; ++half) {
            uint8_t* buffer = NextHalf();
            ASSERT_NE(buffer, nullptr);
            for (size_t i = 0; i < tvtest::kHalfBlockBytes; ++i) buffer[i] = PatternByte(half, i);
            expected.insert(expected.end(), buffer, buffer + tvtest::kHalfBlockBytes);
        }
        for (int tail = 0; tail < 2; ++tail) std::fill_n(NextHalf(), tvtest::kHalfBlockBytes, c.silence);
        StopDigitalAudio();
        ASSERT_EQ(CloseDriver(), 0);
        std::string error;
        ASSERT_TRUE(m.machine().shutdown(error)) << error;

        const std::vector<uint8_t> played = tvtest::WavData(wav);
        ASSERT_GE(played.size(), expected.size());
        const auto mismatch = std::mismatch(expected.begin(), expected.end(), played.begin());
        EXPECT_EQ(mismatch.first, expected.end()) << "first difference at byte " << (mismatch.first - expected.begin());
        EXPECT_TRUE(std::all_of(played.begin() + static_cast<std::ptrdiff_t>(expected.size()), played.end(),
                                [&](uint8_t b) { return b == c.silence; }))
            << "after the pattern only the silent halves play";
        EXPECT_EQ(m.machine().board().codec().counters().underruns, 0u);
    }
}

TEST_F(DriverRun, CaptureHandsOutTheInputInOrder) {
    constexpr size_t kHalves = 8;
    std::vector<uint8_t> input(kHalves * tvtest::kHalfBlockBytes);
    for (size_t i = 0; i < input.size(); ++i) input[i] = static_cast<uint8_t>(i * 13 + i / 251);
    for (int board_class : {0, 1}) {
        SCOPED_TRACE(board_class);
        tvtest::ResetDriver();
        TempDir dir_in;
        const std::string wav = dir_in.write("in.wav", tvtest::MakeWav(input, 11025, 1, 8));
        sim::MachineConfig config;
        config.board_class = board_class;
        config.input = "wav:" + wav;
        TestMachine m(config);
        SettingsDir dir(tvtest::DefaultIni());
        ASSERT_EQ(OpenDriver(), 0);
        ASSERT_EQ(StartDigitalAudio(11025, 0, 0, 1), 0);
        std::vector<uint8_t> captured;
        for (size_t half = 0; half < kHalves; ++half) {
            const uint8_t* buffer = NextHalf();
            ASSERT_NE(buffer, nullptr);
            EXPECT_EQ(buffer, DriverState.DmaBlock + (half % 2) * tvtest::kHalfBlockBytes);
            captured.insert(captured.end(), buffer, buffer + tvtest::kHalfBlockBytes);
        }
        StopDigitalAudio();
        ASSERT_EQ(CloseDriver(), 0);
        const auto mismatch = std::mismatch(input.begin(), input.end(), captured.begin());
        EXPECT_EQ(mismatch.first, input.end()) << "first difference at byte " << (mismatch.first - input.begin());
        EXPECT_EQ(m.machine().board().codec().counters().overruns, 0u);
    }
}

}  // namespace
