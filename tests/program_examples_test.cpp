// The shipped examples: every example board, with its settings file and its
// machine file, plays examples/tst8s22.wav exactly, and leaves the machine
// as it found it; the board with the wrong IRQ shows the bounded wait.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "tests/support/run_program.h"

namespace tvtest {
namespace {

// The Key=Value lines of a machine file, comments and blank lines left out.
std::vector<std::pair<std::string, std::string>> MachineLines(const std::string& path) {
    std::vector<std::pair<std::string, std::string>> lines;
    std::ifstream in(path);
    EXPECT_TRUE(in) << path;
    std::string line;
    while (std::getline(in, line)) {
        line = line.substr(0, line.find('#'));
        size_t eq = line.find('=');
        if (eq != std::string::npos) lines.emplace_back(line.substr(0, eq), line.substr(eq + 1));
    }
    return lines;
}

std::string Settings(const char* port, int midi, const char* wave_port, int wave, int dma) {
    return std::string("\tTonevale Hardware Settings:\n\t\tBase/MIDI Port  ") + port + "h\n\t\tMIDI IRQ        " +
           std::to_string(midi) + "\n\t\tWave Port       " + wave_port + "h\n\t\tWave IRQ        " +
           std::to_string(wave) + "\n\t\tDMA Channel     " + std::to_string(dma) + "\n\n";
}

struct Example {
    const char* machine;   // examples/machines/<machine>.ini
    const char* settings;  // the directory of its TONEVALE.INI
    std::string report;
    int dma;
    bool plays;  // false: the wave interrupt never arrives
};
// Its name in the test's name and in failures.
void PrintTo(const Example& c, std::ostream* os) { *os << c.machine; }

class ExampleBoard : public testing::TestWithParam<Example> {};

TEST_P(ExampleBoard, PlaysTheExampleSoundAndRestoresTheMachine) {
    const Example& e = GetParam();
    PlayerRun run;
    run.machine(MachineLines(SourcePath(std::string("examples/machines/") + e.machine + ".ini")));
    run.settings_variable(SourcePath(e.settings));
    const std::string sound = SourcePath("examples/tst8s22.wav");
    ProgramResult result = run.run({sound}, "p");

    const std::string prompt = "\tPress any key to Play the .WAV file, 'x' to exit ...\n";
    const std::string head =
        "\nTonevale Digital Audio Driver, DOS Real-Mode Version 3.50\n"
        "\nDetecting Tonevale ...\n" +
        e.report + "Opening Tonevale Driver ...\nOpening \"" + sound +
        "\" ...\nReading .WAV File Header ...\n"
        "\tAudio Format: stereo, 8-bit, 22050 Hz\n\n"
        "Starting Digital Audio DMA ...\n" +
        prompt;
    const std::string middle = e.plays ? prompt : "\t\aNo Wave Interrupt From Tonevale Board\n\n";
    EXPECT_EQ(result.out, head + middle + "\nStopping Digital Audio DMA ...\nClosing Tonevale Driver ...\n");
    EXPECT_EQ(result.exit_status, 0);
    EXPECT_EQ(result.err, "");

    std::optional<Report> report = run.report();
    ASSERT_TRUE(report.has_value());
    EXPECT_EQ(UnrestoredLines(*report, e.dma), std::vector<std::string>{});
    // The protocol checker, on by default, finds nothing in a clean run.
    EXPECT_NE(ReadWholeFile(run.dir() + "/report.txt").find("\n[findings]\n"), std::string::npos);
    EXPECT_EQ(ReadFindings(run.dir() + "/report.txt"), std::vector<std::string>{});
    int rules = 0;
    for (const auto& [name, values] : *report)
        if (name.starts_with("check.")) {
            ++rules;
            EXPECT_EQ(values.second, 0u) << name;
        }
    EXPECT_GT(rules, 0);
    if (e.plays) {
        const std::string wave = ReadWholeFile(sound);
        ASSERT_GT(wave.size(), 44u);
        WaveContents out = run.output();
        ASSERT_TRUE(out.ok);
        EXPECT_EQ(CheckPlays(out.data, 0x80, wave.substr(44), 1), "");
    }
}

INSTANTIATE_TEST_SUITE_P(
    Examples, ExampleBoard,
    testing::Values(Example{"default", "examples", Settings("330", 9, "534", 7, 1), 1, true},
                    Example{"ports220", "examples/boards/ports220", Settings("220", 5, "e84", 10, 3), 3, true},
                    Example{"class2", "examples/boards/class2", Settings("330", 9, "534", 5, 0), 0, true},
                    Example{"koralix", "examples/boards/koralix", Settings("330", 9, "534", 15, 1), 1, true},
                    Example{"pagecross", "examples/boards/pagecross", Settings("330", 9, "534", 7, 1), 1, true},
                    Example{"wrongirq", "examples/boards/wrongirq", Settings("330", 9, "534", 5, 1), 1, false}),
    [](const testing::TestParamInfo<Example>& info) { return std::string(info.param.machine); });

TEST(ExamplePageCross, TheBufferPlaysFromTheSecondBlock) {
    PlayerRun run;
    run.machine(MachineLines(SourcePath("examples/machines/pagecross.ini")));
    run.settings_variable(SourcePath("examples/boards/pagecross"));
    ProgramResult result = run.run({SourcePath("examples/tst8s22.wav")}, "x");
    ASSERT_EQ(result.exit_status, 0);
    std::optional<Report> report = run.report();
    ASSERT_TRUE(report.has_value());
    // 2EA79 + 5512 = 30001: page 3, address 0001.
    EXPECT_EQ(ReportLine(*report, "dma.ch1.page").second, 0x03u);
    EXPECT_EQ(ReportLine(*report, "dma.ch1.base_address").second, 0x0001u);
}

}  // namespace
}  // namespace tvtest
