// Plays through the whole program: what the codec played, byte for byte,
// for every rate and format, the lengths around a half-block, and the keys.
#include <gtest/gtest.h>

#include <string>
#include <tuple>

#include "tests/support/run_program.h"

namespace tvtest {
namespace {

constexpr size_t kHalf = 2756;
const std::string kPrompt = "\tPress any key to Play the .WAV file, 'x' to exit ...\n";

size_t Count(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

struct Format {
    uint16_t bits;
    uint16_t channels;
};
// Its name in the test's name and in failures.
void PrintTo(const Format& c, std::ostream* os) { *os << c.bits << "-bit " << (c.channels == 2 ? "stereo" : "mono"); }

std::string FormatName(const Format& f) {
    return std::to_string(f.bits) + "bit" + (f.channels == 2 ? "Stereo" : "Mono");
}

// --- every rate of the codec, every format -------------------------------

class EveryRateAndFormat : public testing::TestWithParam<std::tuple<uint32_t, Format>> {};

TEST_P(EveryRateAndFormat, FilePlaysExactlyBetweenSilence) {
    const auto [rate, format] = GetParam();
    const uint8_t silence = format.bits == 16 ? 0x00 : 0x80;
    const std::string data = SampleData(3000, rate);
    PlayerRun run;
    run.write("f.wav", WaveFile(rate, format.bits, format.channels, data));
    ProgramResult result = run.run({"f.wav"}, "p");
    ASSERT_EQ(result.exit_status, 0) << result.out << result.err;
    EXPECT_EQ(Count(result.out, kPrompt), 2u);

    WaveContents out = run.output();
    ASSERT_TRUE(out.ok);
    EXPECT_EQ(out.bits, format.bits);
    EXPECT_EQ(out.channels, format.channels);
    EXPECT_EQ(CheckPlays(out.data, silence, data, 1), "");
}

INSTANTIATE_TEST_SUITE_P(AllRates, EveryRateAndFormat,
                         testing::Combine(testing::Values(5512u, 6615u, 8000u, 9600u, 11025u, 16000u, 18900u, 22050u,
                                                          27428u, 32000u, 33075u, 37800u, 44100u, 48000u),
                                          testing::Values(Format{8, 1}, Format{8, 2}, Format{16, 1}, Format{16, 2})),
                         [](const testing::TestParamInfo<std::tuple<uint32_t, Format>>& info) {
                             return std::to_string(std::get<0>(info.param)) + "Hz" +
                                    FormatName(std::get<1>(info.param));
                         });

// --- data lengths around the half-block --------------------------------------

class DataLength : public testing::TestWithParam<std::tuple<size_t, Format>> {};

TEST_P(DataLength, HalvesTakenAndTheSilenceAfterTheData) {
    const auto [length, format] = GetParam();
    const uint8_t silence = format.bits == 16 ? 0x00 : 0x80;
    const std::string data = SampleData(length, static_cast<uint32_t>(length));
    PlayerRun run;
    run.write("f.wav", WaveFile(22050, format.bits, format.channels, data));
    ProgramResult result = run.run({"f.wav"}, "p");
    ASSERT_EQ(result.exit_status, 0) << result.out << result.err;

    WaveContents out = run.output();
    ASSERT_TRUE(out.ok);
    EXPECT_EQ(CheckPlays(out.data, silence, data, 1), "");
    // The same, counted: k full halves, one completed, two of silence.
    const size_t taken = length / kHalf + 3;
    EXPECT_EQ(out.data.size() / kHalf, taken);
}

INSTANTIATE_TEST_SUITE_P(AroundAHalf, DataLength,
                         testing::Combine(testing::Values(size_t{0}, size_t{1}, kHalf - 1, kHalf, kHalf + 1, 3 * kHalf,
                                                          3 * kHalf + 1),
                                          testing::Values(Format{8, 1}, Format{16, 2})),
                         [](const testing::TestParamInfo<std::tuple<size_t, Format>>& info) {
                             return std::to_string(std::get<0>(info.param)) + "Bytes" +
                                    FormatName(std::get<1>(info.param));
                         });

// --- keys --------------------------------------------------------------------

TEST(ProgramKeys, EachKeyIsReadInTurnAndOnlyXEndsTheRun) {
    struct Case {
        const char* what;
        std::string keys;  // stdin; its end reads as 'x'
        int plays;
    } cases[] = {
        {"x at the first prompt", "x", 0},
        {"X at the first prompt", "X", 0},
        {"the end of input", "", 0},
        {"Enter", "\r", 1},
        {"Escape", "\x1b", 1},
        {"a blank, q, a digit", " q7", 3},
        {"a function key is two presses", std::string("\0\x3b", 2), 2},
        {"a scan code of 0x78 reads as x", std::string("\0\x78", 2), 1},
        {"a scan code of 0x58 reads as X", std::string("\0\x58", 2), 1},
        {"keys typed ahead are read in order", "ab", 2},
        {"keys after x are never read", "1x2", 1},
    };
    const std::string data = SampleData(kHalf + 500);
    for (const Case& c : cases) {
        PlayerRun run;
        run.write("f.wav", WaveFile(22050, 8, 2, data));
        ProgramResult result = run.run({"f.wav"}, c.keys);
        EXPECT_EQ(result.exit_status, 0) << c.what;
        EXPECT_EQ(Count(result.out, kPrompt), static_cast<size_t>(c.plays + 1)) << c.what;
        // The run ends with the prompt, the stop and the close, nothing between.
        EXPECT_NE(result.out.find(kPrompt + "\nStopping Digital Audio DMA ...\nClosing Tonevale Driver ...\n"),
                  std::string::npos)
            << c.what;
        WaveContents out = run.output();
        ASSERT_TRUE(out.ok) << c.what;
        // Every play starts again from byte 44: the data appears once per play.
        EXPECT_EQ(CheckPlays(out.data, 0x80, data, c.plays), "") << c.what;
    }
}

}  // namespace
}  // namespace tvtest
