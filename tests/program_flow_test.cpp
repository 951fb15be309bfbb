// The program's main flow as a user sees it: the whole console output, byte
// for byte, and the exit status, for a found board, a board not found, and
// every error path; the choice of the file; the header's corner cases.
#include <gtest/gtest.h>

#include <string>

#include "tests/support/run_program.h"

namespace tvtest {
namespace {

const std::string kBanner = "\nTonevale Digital Audio Driver, DOS Real-Mode Version 3.50\n";
const std::string kDetecting = "\nDetecting Tonevale ...\n";
const std::string kNotFound = "\t\aTonevale Board Not Found\n\n";
const std::string kDefaultSettings =
    "\tTonevale Hardware Settings:\n"
    "\t\tBase/MIDI Port  330h\n"
    "\t\tMIDI IRQ        9\n"
    "\t\tWave Port       534h\n"
    "\t\tWave IRQ        7\n"
    "\t\tDMA Channel     1\n\n";
const std::string kOpening = "Opening Tonevale Driver ...\n";
const std::string kReading = "Reading .WAV File Header ...\n";
const std::string kStarting = "Starting Digital Audio DMA ...\n";
const std::string kPrompt = "\tPress any key to Play the .WAV file, 'x' to exit ...\n";
const std::string kStopping = "\nStopping Digital Audio DMA ...\n";
const std::string kClosing = "Closing Tonevale Driver ...\n";

std::string OpeningFile(const std::string& name) { return "Opening \"" + name + "\" ...\n"; }

// Everything up to the file's open, for the default settings.
std::string UpToFile(const std::string& name) {
    return kBanner + kDetecting + kDefaultSettings + kOpening + OpeningFile(name);
}

TEST(ProgramFlow, FoundBoardAndExitAtTheFirstPrompt) {
    PlayerRun run;
    run.write("tune.wav", WaveFile(22050, 8, 2, SampleData(100)));
    ProgramResult result = run.run({"tune.wav"}, "x");
    EXPECT_EQ(result.out, UpToFile("tune.wav") + kReading + "\tAudio Format: stereo, 8-bit, 22050 Hz\n\n" + kStarting +
                              kPrompt + kStopping + kClosing);
    EXPECT_EQ(result.exit_status, 0);
    EXPECT_EQ(result.err, "");
    ASSERT_NO_FATAL_FAILURE(ExpectRestored(run, Ran::start));
    // Stopped before the codec's first frame: the output is empty, in the
    // format the codec was set to.
    const WaveContents out = run.output();
    ASSERT_TRUE(out.ok);
    EXPECT_EQ(out.rate, 22050u);
    EXPECT_EQ(out.channels, 2u);
    EXPECT_EQ(out.bits, 8u);
    EXPECT_EQ(out.data, "");
}

TEST(ProgramFlow, SettingsReportShowsEachFieldAsDetected) {
    // Ports in lower-case hex of at least three digits; 2 is stored as 9.
    struct Case {
        const char* ini;
        const char* machine_port;
        const char* machine_codec;
        const char* report;
    } cases[] = {
        {"Product=x\nPort=F0\nWavePort=E84\nIRQ=2\nSBIRQ=7\nDMA=1\n", "F0", "E84",
         "\t\tBase/MIDI Port  0f0h\n\t\tMIDI IRQ        9\n\t\tWave Port       e84h\n"
         "\t\tWave IRQ        7\n\t\tDMA Channel     1\n\n"},
        {"Product=x\nPort=1330\nWavePort=534\nIRQ=10\nSBIRQ=2\nDMA=3\n", "1330", "534",
         "\t\tBase/MIDI Port  1330h\n\t\tMIDI IRQ        10\n\t\tWave Port       534h\n"
         "\t\tWave IRQ        9\n\t\tDMA Channel     3\n\n"},
    };
    for (const Case& c : cases) {
        PlayerRun run;
        run.settings(c.ini);
        run.machine({{"BoardPort", c.machine_port}, {"CodecPort", c.machine_codec}});
        ProgramResult result = run.run({"none.wav"}, "");
        EXPECT_EQ(result.out, kBanner + kDetecting + "\tTonevale Hardware Settings:\n" + c.report + kOpening +
                                  OpeningFile("none.wav") + "\t\aInput File \"none.wav\" Not Found\n\n" + kClosing)
            << c.ini;
        EXPECT_EQ(result.exit_status, 0);
    }
}

TEST(ProgramFlow, BoardNotFoundEndsWithStatus255) {
    struct Case {
        const char* what;
        std::optional<std::string> ini;  // nullopt: TONEVALE unset
        std::vector<std::pair<std::string, std::string>> machine;
    } cases[] = {
        {"TONEVALE unset", std::nullopt, {}},
        {"no DMA key", "Product=x\nPort=330\nWavePort=534\nIRQ=9\nSBIRQ=7\n", {}},
        {"no board at the port", "Product=x\nPort=300\nWavePort=534\nIRQ=9\nSBIRQ=7\nDMA=1\n", {}},
        {"no codec at the wave port", "Product=x\nPort=330\nWavePort=604\nIRQ=9\nSBIRQ=7\nDMA=1\n", {}},
    };
    for (const Case& c : cases) {
        PlayerRun run;
        run.machine(c.machine);
        if (c.ini) run.settings(*c.ini);
        else run.settings_variable(std::nullopt);
        ProgramResult result = run.run({}, "");
        EXPECT_EQ(result.out, kBanner + kDetecting + kNotFound) << c.what;
        EXPECT_EQ(result.exit_status, 255) << c.what;
    }
}

TEST(ProgramFlow, FileThatCannotBeOpenedGoesStraightToTheCloseStep) {
    struct Case {
        const char* what;
        std::vector<std::string> args;
        std::string shown;
    } cases[] = {
        {"no argument: the built-in name", {}, "tst8s22.wav"},
        {"a missing file", {"missing.wav"}, "missing.wav"},
        {"an empty name", {""}, ""},
        {"a directory", {"sounds"}, "sounds"},
        {"a directory, with a slash", {"sounds/"}, "sounds/"},
    };
    for (const Case& c : cases) {
        PlayerRun run;
        run.write("sounds/inside.wav", WaveFile(11025, 8, 1, SampleData(10)));
        ProgramResult result = run.run(c.args, "");
        EXPECT_EQ(result.out, UpToFile(c.shown) + "\t\aInput File \"" + c.shown + "\" Not Found\n\n" + kClosing)
            << c.what;
        EXPECT_EQ(result.exit_status, 0) << c.what;
        ASSERT_NO_FATAL_FAILURE(ExpectRestored(run, Ran::start));
    }
}

TEST(ProgramFlow, TheFileIsTheFirstArgumentOrTheBuiltInName) {
    PlayerRun run;
    run.write("tst8s22.wav", WaveFile(11025, 8, 1, SampleData(10)));
    run.write("first.wav", WaveFile(8000, 16, 2, SampleData(10)));
    run.write("second.wav", WaveFile(44100, 8, 1, SampleData(10)));

    ProgramResult plain = run.run({}, "x");
    EXPECT_NE(plain.out.find(OpeningFile("tst8s22.wav") + kReading + "\tAudio Format: mono, 8-bit, 11025 Hz\n\n"),
              std::string::npos)
        << plain.out;

    ProgramResult two = run.run({"first.wav", "second.wav"}, "x");
    EXPECT_NE(two.out.find(OpeningFile("first.wav") + kReading + "\tAudio Format: stereo, 16-bit, 8000 Hz\n\n"),
              std::string::npos)
        << two.out;
    EXPECT_EQ(two.out.find("second.wav"), std::string::npos);
}

TEST(ProgramFlow, HeaderThatIsNotPcmIsRejected) {
    std::string pcm = WaveFile(22050, 8, 1, SampleData(64));
    auto with_tag = [&](uint8_t low, uint8_t high) {
        std::string bytes = pcm;
        bytes[20] = static_cast<char>(low);
        bytes[21] = static_cast<char>(high);
        return bytes;
    };
    struct Case {
        const char* what;
        std::string bytes;
    } cases[] = {
        {"tag 0", with_tag(0, 0)},
        {"tag 3 (float)", with_tag(3, 0)},
        {"tag 0xFFFE (extensible)", with_tag(0xFE, 0xFF)},
        {"tag 0x0101", with_tag(1, 1)},
        {"an empty file", ""},
        {"a file of 20 bytes", pcm.substr(0, 20)},
    };
    for (const Case& c : cases) {
        PlayerRun run;
        run.write("bad.wav", c.bytes);
        ProgramResult result = run.run({"bad.wav"}, "");
        EXPECT_EQ(result.out, UpToFile("bad.wav") + kReading + "\t\a.WAV Format Not Supported\n\n" + kClosing)
            << c.what;
        EXPECT_EQ(result.exit_status, 0) << c.what;
        ASSERT_NO_FATAL_FAILURE(ExpectRestored(run, Ran::start));
    }
}

TEST(ProgramFlow, RateTheCodecCannotPlayIsRejectedAfterTheFormatLine) {
    std::string twenty_one(21, '\x44');
    twenty_one[20] = 1;  // PCM; the rest of the record stays zero: mono, 8-bit, 0 Hz
    struct Case {
        const char* what;
        std::string bytes;
        std::string format;
    } cases[] = {
        {"22051 Hz", WaveFile(22051, 8, 1, SampleData(8)), "mono, 8-bit, 22051 Hz"},
        {"65536 Hz reaches the driver as 0", WaveFile(65536, 16, 2, SampleData(8)), "stereo, 16-bit, 65536 Hz"},
        {"a file of 21 bytes", twenty_one, "mono, 8-bit, 0 Hz"},
    };
    for (const Case& c : cases) {
        PlayerRun run;
        run.write("odd.wav", c.bytes);
        ProgramResult result = run.run({"odd.wav"}, "");
        EXPECT_EQ(result.out, UpToFile("odd.wav") + kReading + "\tAudio Format: " + c.format + "\n\n" + kStarting +
                                  "\t\aSample Rate Not Supported\n\n" + kClosing)
            << c.what;
        EXPECT_EQ(result.exit_status, 0) << c.what;
        ASSERT_NO_FATAL_FAILURE(ExpectRestored(run, Ran::start));
    }
}

TEST(ProgramFlow, FieldsArePassedOnAsTheyComeOut) {
    // 87586 Hz is printed in full and played at its low 16 bits, 22050 Hz;
    // four channels print as stereo and play as two.
    struct Case {
        uint32_t rate;
        uint16_t channels;
        std::string format;
        uint32_t played_rate;
        uint16_t played_channels;
    } cases[] = {
        {87586, 1, "mono, 8-bit, 87586 Hz", 22050, 1},
        {11025, 4, "stereo, 8-bit, 11025 Hz", 11025, 2},
    };
    for (const Case& c : cases) {
        PlayerRun run;
        std::string data = SampleData(600);
        run.write("w.wav", WaveFile(c.rate, 8, c.channels, data));
        ProgramResult result = run.run({"w.wav"}, " ");
        EXPECT_EQ(result.out, UpToFile("w.wav") + kReading + "\tAudio Format: " + c.format + "\n\n" + kStarting +
                                  kPrompt + kPrompt + kStopping + kClosing);
        WaveContents out = run.output();
        ASSERT_TRUE(out.ok);
        EXPECT_EQ(out.rate, c.played_rate);
        EXPECT_EQ(out.channels, c.played_channels);
        EXPECT_EQ(out.bits, 8);
        EXPECT_EQ(out.data.substr(5512, data.size()), data);
    }
}

}  // namespace
}  // namespace tvtest
