// TVPLAY.COM on tvdos at a PC's speed: a play of 48 kHz 16-bit stereo
// (a half of 2756 bytes every 14.35 ms) on a PC too slow for it, by its
// instructions or by its disk, fills halves while the codec plays them:
// the report names each late fill with the bytes of the block it wrote,
// the timeline shows red and the output is not the file; on a PC fast
// enough there is none of it.
#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/run_program.h"
#include "tests/tvdos/tvplay_com.h"

namespace tvtest {
namespace {

constexpr size_t kHalf = 2756;

// "<ns> late_fill bytes FIRST-LAST of the DMA block written while it plays
// FIRST-LAST and the DMA reads AT": the bytes written reach into the part played.
bool NamesItsBytes(const std::string& finding) {
    long long ns = 0;
    unsigned first = 0, last = 0, play_first = 0, play_last = 0, at = 0;
    int end = 0;
    const int got = std::sscanf(finding.c_str(),
                                "%lld late_fill bytes %4x-%4x of the DMA block written while it plays %4x-%4x and "
                                "the DMA reads %4x%n",
                                &ns, &first, &last, &play_first, &play_last, &at, &end);
    return got == 6 && static_cast<size_t>(end) == finding.size() && first <= last && first <= play_last &&
           last >= play_first && play_first <= at && at <= play_last;
}

struct SpeedCase {
    const char* name;
    const char* cpu_speed;  // nullptr: the default, 180 ns an instruction
    const char* disk_rate;  // nullptr: the default, the AT's disk
    bool late;
};
void PrintTo(const SpeedCase& c, std::ostream* os) { *os << c.name; }

class PcSpeed : public testing::TestWithParam<SpeedCase> {};

TEST_P(PcSpeed, ASlowPcFillsLateAndTheTimelineShowsIt) {
    SKIP_WITHOUT_TVPLAY_COM();
    const SpeedCase& c = GetParam();
    TempDir dir;
    const std::string data = SampleData(6 * kHalf + 700, 48000);
    dir.write("play.wav", WaveFile(48000, 16, 2, data));
    dir.write("TONEVALE.INI", ReadWholeFile(SourcePath("examples/TONEVALE.INI")));
    std::vector<std::pair<std::string, std::string>> lines = {{"Clock", "virtual"},
                                                              {"Output", "wav:" + dir.path() + "/out.wav"},
                                                              {"Trace", dir.path() + "/trace.txt"},
                                                              {"Report", dir.path() + "/report.txt"}};
    if (c.cpu_speed) lines.emplace_back("CpuSpeed", c.cpu_speed);
    if (c.disk_rate) lines.emplace_back("DiskRate", c.disk_rate);
    ProgramOptions o;
    o.cwd = dir.path();
    o.stdin_bytes = "p";
    o.env["TONEVALE"] = dir.path();
    o.env["TONEVALE_MACHINE"] = dir.write("machine.ini", MachineFile(lines));
    o.env["TVDOS"] = TVDOS_BINARY;
    o.env["COM"] = TVPLAY_COM;
    o.shell_command = "exec \"$TVDOS\" \"$COM\" play.wav";
    const ProgramResult r = RunProgram(o);
    ASSERT_EQ(r.exit_status, 0) << r.err;

    const std::optional<Report> report = ReadReport(dir.path() + "/report.txt");
    ASSERT_TRUE(report && report->count("check.late_fill"));
    EXPECT_EQ(report->at("check.late_fill").second > 0, c.late);
    size_t named = 0;
    for (const std::string& f : ReadFindings(dir.path() + "/report.txt"))
        if (f.find("late_fill") != std::string::npos) {
            EXPECT_TRUE(NamesItsBytes(f)) << f;
            ++named;
        }
    EXPECT_EQ(named, report->at("check.late_fill").second);

    ProgramOptions timeline;
    timeline.cwd = dir.path();
    timeline.env["TVTRACE"] = TVTRACE_BINARY;
    timeline.shell_command = "exec \"$TVTRACE\" timeline trace.txt timeline.svg";
    const ProgramResult drawn = RunProgram(timeline);
    ASSERT_EQ(drawn.exit_status, 0) << drawn.err;
    // Red in the halves' rows: the legend's swatch, on a line of its own, aside.
    std::string rows;
    std::istringstream svg(ReadWholeFile(dir.path() + "/timeline.svg"));
    for (std::string line; std::getline(svg, line);)
        if (line.find("class=\"legend\"") == std::string::npos) rows += line + "\n";
    EXPECT_EQ(rows.find("class=\"late\"") != std::string::npos, c.late);

    const WaveContents out = ReadWave(dir.path() + "/out.wav");
    ASSERT_TRUE(out.ok);
    EXPECT_EQ(CheckPlays(out.data, 0, data, 1).empty(), !c.late);
}

INSTANTIATE_TEST_SUITE_P(Tvdos, PcSpeed,
                         testing::Values(
                             // DOS's disk takes no time: the instructions alone decide.
                             SpeedCase{"default_pc_instant_disk", nullptr, "0", false},
                             SpeedCase{"slow_pc_instant_disk", "5000ns", "0", true},
                             // The AT's disk: half a turn and six sectors, 14.2 ms, for each half.
                             SpeedCase{"pentium_at_disk", "Pentium-100", nullptr, false},
                             SpeedCase{"default_pc_at_disk", nullptr, nullptr, true}),
                         [](const testing::TestParamInfo<SpeedCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tvtest
