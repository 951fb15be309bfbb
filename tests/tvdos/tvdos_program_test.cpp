// tvdos as a user runs it: small .COM programs of a few bytes for the DOS
// services, the loader's refusals and the faults it reports, and TVPLAY.COM
// broken off by Ctrl-C in the middle of a play.
#include <gtest/gtest.h>

#include <csignal>
#include <string>
#include <vector>

#include "tests/support/run_program.h"
#include "tests/tvdos/tvplay_com.h"

namespace tvtest {
namespace {

using Bytes = std::vector<uint8_t>;

// Runs tvdos on program (written as PROG.COM into a drive directory of its
// own, "drive" under the test's directory) on the virtual clock.
struct TvdosRun {
    TempDir dir;
    std::string drive() const { return dir.path() + "/drive"; }

    ProgramResult run(const std::string& program_bytes, const std::string& args = "",
                      const std::vector<std::pair<std::string, std::string>>& machine = {{"Clock", "virtual"}}) {
        dir.write("drive/.keep", "");
        dir.write("PROG.COM", program_bytes);
        std::vector<std::pair<std::string, std::string>> lines = machine;
        lines.emplace_back("Output", "null");
        lines.emplace_back("Report", dir.path() + "/report.txt");
        ProgramOptions o;
        o.cwd = dir.path();
        o.env["TONEVALE_MACHINE"] = dir.write("machine.ini", MachineFile(lines));
        o.env["TVDOS"] = TVDOS_BINARY;
        o.shell_command = "exec \"$TVDOS\" --drive drive PROG.COM " + args;
        return RunProgram(o);
    }
};

std::string Text(const Bytes& b) { return std::string(b.begin(), b.end()); }

TEST(TvdosServices, FilesOnDriveCRoundTrip) {
    // Create OUT.TXT, write "hello", seek to 0, read it back, close, write it
    // to standard output, exit 0.
    const Bytes program = {0xB4, 0x3C, 0x31, 0xC9, 0xBA, 0x3E, 0x01, 0xCD, 0x21,        // AH=3Ch CX=0 DX=name
                           0x89, 0xC3,                                                  // BX = handle
                           0xB4, 0x40, 0xB9, 0x05, 0x00, 0xBA, 0x46, 0x01, 0xCD, 0x21,  // write 5 from text
                           0xB8, 0x00, 0x42, 0x31, 0xC9, 0x31, 0xD2, 0xCD, 0x21,        // seek to 0
                           0xB4, 0x3F, 0xB9, 0x05, 0x00, 0xBA, 0x4B, 0x01, 0xCD, 0x21,  // read 5 into buf
                           0xB4, 0x3E, 0xCD, 0x21,                                      // close
                           0xB4, 0x40, 0xBB, 0x01, 0x00, 0xB9, 0x05, 0x00, 0xBA, 0x4B,
                           0x01, 0xCD, 0x21,                             // buf to stdout
                           0xB8, 0x00, 0x4C, 0xCD, 0x21,                 // exit 0
                           'O',  'U',  'T',  '.',  'T',  'X',  'T',  0,  // 013E
                           'h',  'e',  'l',  'l',  'o'};                 // 0146; buf at 014B
    ASSERT_EQ(program.size(), 0x4B);
    TvdosRun run;
    const ProgramResult r = run.run(Text(program));
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_EQ(r.out, "hello");
    EXPECT_EQ(ReadWholeFile(run.drive() + "/OUT.TXT"), "hello");
}

TEST(TvdosServices, CommandTailAndExitStatusReachTheProgramAndTheShell) {
    // Write PSP:81h, as long as PSP:80h says, to standard output; exit 7.
    const Bytes program = {0xBB, 0x01, 0x00, 0x8A, 0x0E, 0x80, 0x00, 0x30, 0xED, 0xBA, 0x81,
                           0x00, 0xB4, 0x40, 0xCD, 0x21, 0xB8, 0x07, 0x4C, 0xCD, 0x21};
    TvdosRun run;
    const ProgramResult r = run.run(Text(program), "one TWO");
    EXPECT_EQ(r.exit_status, 7) << r.err;
    EXPECT_EQ(r.out, " one TWO");
}

struct Refusal {
    const char* name;
    std::string program;
    std::string args;
    int status;
    std::string err;  // after "tvdos: "
};
// Its name in the test's name and in failures.
void PrintTo(const Refusal& c, std::ostream* os) { *os << c.name; }

class TvdosRefuses : public testing::TestWithParam<Refusal> {};

TEST_P(TvdosRefuses, WithOneClearLine) {
    const Refusal& c = GetParam();
    TvdosRun run;
    run.dir.write("SECRET", "not on the drive");
    const ProgramResult r = run.run(c.program, c.args);
    EXPECT_EQ(r.exit_status, c.status);
    EXPECT_EQ(r.err, "tvdos: " + c.err + "\n");
    EXPECT_FALSE(r.timed_out);
}

// Opens the DOS path at 010Dh for reading and exits with AL: the handle, or
// DOS's error code.
std::string OpenAndExit(const std::string& path) {
    return Text({0xBA, 0x0D, 0x01, 0xB8, 0x00, 0x3D, 0xCD, 0x21, 0xB4, 0x4C, 0xCD, 0x21, 0x90}) + path +
           std::string(1, '\0');
}

INSTANTIATE_TEST_SUITE_P(
    Tvdos, TvdosRefuses,
    testing::Values(
        Refusal{"too_large", std::string(65279, '\x90'), "", 2,
                "\"PROG.COM\" has 65279 bytes: a .COM program has at most 65278 (64 KB less the PSP and the stack)"},
        Refusal{"empty", "", "", 2, "\"PROG.COM\" is empty: no .COM program"},
        Refusal{"long_tail", Text({0xCD, 0x20}), std::string(130, 'a'), 2,
                "the arguments take 131 bytes; DOS's command tail holds 126"},
        // Access denied (5) to the program, and a line for the user.
        Refusal{"parent_dir", OpenAndExit("..\\SECRET"), "", 5, "\"..\\SECRET\" lies outside drive C:, refused"},
        Refusal{"other_drive", OpenAndExit("D:\\SECRET"), "", 15, "\"D:\\SECRET\" lies outside drive C:, refused"},
        Refusal{"halt_if_clear", Text({0xFA, 0xF4}), "", 3,
                "machine stopped: the CPU halted with interrupts disabled at 360 ns, CS:IP 1000:0101; "
                "last port access: none"},
        Refusal{"invalid_instruction", Text({0x90, 0x0F, 0x0B}), "", 3, "invalid instruction 0f 0b at 1000:0101"},
        // PSP:0Ah to 010Dh (CLI; HLT), then INT 20h: DOS's end leads into a hang.
        Refusal{"hang_after_the_end",
                Text({0xC7, 0x06, 0x0A, 0x00, 0x0D, 0x01, 0x8C, 0x0E, 0x0C, 0x00, 0xCD, 0x20, 0x90, 0xFA, 0xF4}), "", 3,
                "machine stopped: the CPU halted with interrupts disabled at 900 ns, CS:IP 1000:010E; "
                "last port access: none"},
        Refusal{"unknown_dos_service", Text({0xB4, 0x19, 0xCD, 0x21}), "", 3,
                "DOS service INT 21h function 19h is not provided at 1000:0102"},
        Refusal{"divide_error", Text({0x31, 0xC9, 0xF7, 0xF1}), "", 3, "divide error at 1000:0102"},
        Refusal{"unknown_bios_service", Text({0xB4, 0x00, 0xCD, 0x10}), "", 3,
                "BIOS service INT 10h is not provided at 1000:0102"}),
    [](const testing::TestParamInfo<Refusal>& info) { return std::string(info.param.name); });

// The machine's protocol checker sees the program's routines too: a timer
// routine that returns without its end of interrupt is a finding.
TEST(TvdosChecker, ARoutineWithoutItsEndOfInterruptIsAFinding) {
    // Vector 08h to 0110h (a bare IRET); STI; HLT until the tick; INT 20h.
    const Bytes program = {0xB8, 0x08, 0x25, 0xBA, 0x10, 0x01, 0xCD, 0x21, 0xFB,
                           0xF4, 0xCD, 0x20, 0x90, 0x90, 0x90, 0x90, 0xCF};
    TvdosRun run;
    const ProgramResult r = run.run(Text(program));
    EXPECT_EQ(r.exit_status, 0) << r.err;
    const std::optional<Report> report = ReadReport(run.dir.path() + "/report.txt");
    ASSERT_TRUE(report.has_value());
    EXPECT_EQ(ReportLine(*report, "check.missing_eoi").second, 1u);
    EXPECT_NE(ReadWholeFile(run.dir.path() + "/report.txt")
                  .find("missing_eoi the routine of interrupt 08 returned with pic.master IR0 in service"),
              std::string::npos);
}

// Under Check=strict the first finding stops the machine as a hang does:
// the same line, with the CS:IP, and status 3.
TEST(TvdosChecker, StrictStopsAtTheFirstFindingWithItsAddress) {
    // MOV AL, 20h; OUT 20h, AL: an end of interrupt with none in service.
    const Bytes program = {0xB0, 0x20, 0xE6, 0x20, 0xCD, 0x20};
    TvdosRun run;
    const ProgramResult r = run.run(Text(program), "", {{"Clock", "virtual"}, {"Check", "strict"}});
    EXPECT_EQ(r.exit_status, 3);
    EXPECT_EQ(r.err,
              "tvdos: machine stopped: check extra_eoi: an end of interrupt to pic.master with nothing in service: "
              "out 0020 20 at 360 ns, CS:IP 1000:0102; last port access: out 0020 20\n");
}

TEST(TvdosServices, AHostPathIsAPathOnTheDrive) {
    TvdosRun run;
    run.dir.write("drive/etc/group", "");
    // /etc/passwd exists on the host, not on the drive: file not found (2).
    const ProgramResult r = run.run(OpenAndExit("/etc/passwd"));
    EXPECT_EQ(r.exit_status, 2);
    EXPECT_EQ(r.err, "");
}

// Where TVPLAY.COM finds its settings: the environment that --env gives,
// or by default TONEVALE=C:\ when the host's TONEVALE names the drive.
struct EnvironmentCase {
    const char* name;
    const char* settings_dir;   // under the drive
    const char* host_variable;  // "drive", "other" or nullptr: TONEVALE unset
    const char* env_options;
    bool found;
};
// Its name in the test's name and in failures.
void PrintTo(const EnvironmentCase& c, std::ostream* os) { *os << c.name; }

class TvdosEnvironment : public testing::TestWithParam<EnvironmentCase> {};

TEST_P(TvdosEnvironment, TellsTheProgramWhereItsSettingsAre) {
    SKIP_WITHOUT_TVPLAY_COM();
    const EnvironmentCase& c = GetParam();
    TempDir dir;
    dir.write(std::string("drive/") + c.settings_dir + "TONEVALE.INI", DefaultSettings());
    dir.write("drive/PLAY.WAV", WaveFile(22050, 8, 1, SampleData(2756)));
    dir.write("other/.keep", "");
    ProgramOptions o;
    o.cwd = dir.path();
    if (c.host_variable) o.env["TONEVALE"] = dir.path() + "/" + c.host_variable;
    o.env["TONEVALE_MACHINE"] = dir.write("machine.ini", MachineFile({{"Clock", "virtual"}, {"Output", "null"}}));
    o.env["TVDOS"] = TVDOS_BINARY;
    o.env["COM"] = TVPLAY_COM;
    o.shell_command = std::string("exec \"$TVDOS\" --drive drive ") + c.env_options + " \"$COM\" play.wav";
    o.stdin_bytes = "p";
    const ProgramResult r = RunProgram(o);
    EXPECT_EQ(r.exit_status, c.found ? 0 : 255) << r.err;
    EXPECT_EQ(r.out.find("Tonevale Board Not Found") == std::string::npos, c.found) << r.out;
    EXPECT_EQ(r.out.find("Closing Tonevale Driver") != std::string::npos, c.found) << r.out;
}

INSTANTIATE_TEST_SUITE_P(
    Tvdos, TvdosEnvironment,
    testing::Values(EnvironmentCase{"default_names_the_drive", "", "drive", "", true},
                    EnvironmentCase{"host_variable_elsewhere", "", "other", "", false},
                    EnvironmentCase{"host_variable_unset", "", nullptr, "", false},
                    EnvironmentCase{"given", "BOARD/", nullptr, "--env TONEVALE=C:\\\\BOARD", true},
                    // The first --env replaces the default.
                    EnvironmentCase{"given_replaces_default", "", "drive", "--env PATH=C:\\\\", false}),
    [](const testing::TestParamInfo<EnvironmentCase>& info) { return std::string(info.param.name); });

// Under the virtual clock two runs give the same trace, times included,
// and the same sound.
TEST(TvdosVirtualClock, TwoRunsAreTheSameToTheByte) {
    SKIP_WITHOUT_TVPLAY_COM();
    TempDir dir;
    dir.write("TONEVALE.INI", DefaultSettings());
    dir.write("play.wav", WaveFile(22050, 8, 1, SampleData(3 * 2756)));
    for (const char* run : {"1", "2"}) {
        ProgramOptions o;
        o.cwd = dir.path();
        o.env["TONEVALE"] = dir.path();
        o.env["TONEVALE_MACHINE"] = dir.write(std::string("m") + run + ".ini",
                                              MachineFile({{"Clock", "virtual"},
                                                           {"Output", "wav:" + dir.path() + "/out" + run + ".wav"},
                                                           {"Trace", dir.path() + "/trace" + run}}));
        o.env["TVDOS"] = TVDOS_BINARY;
        o.env["COM"] = TVPLAY_COM;
        o.shell_command = "exec \"$TVDOS\" \"$COM\" play.wav";
        o.stdin_bytes = "pp";
        ASSERT_EQ(RunProgram(o).exit_status, 0);
    }
    const std::string trace = ReadWholeFile(dir.path() + "/trace1");
    EXPECT_NE(trace.find(" int 0f\n"), std::string::npos);  // the wave interrupts are in it
    EXPECT_EQ(ReadWholeFile(dir.path() + "/trace2"), trace);
    EXPECT_EQ(ReadWholeFile(dir.path() + "/out2.wav"), ReadWholeFile(dir.path() + "/out1.wav"));
}

// Ctrl-C in the middle of a long play on the real-time clock is Ctrl-Break:
// the BIOS raises INT 1Bh, which the program takes itself, so DOS never
// sees it (no ^C), whether or not DOS makes a console call: with standard
// input redirected it makes none during a play, and with BREAK=OFF would
// see the break only at the next prompt, once the whole file had played.
struct BreakCase {
    const char* name;
    bool terminal;
};
// Its name in the test's name and in failures.
void PrintTo(const BreakCase& c, std::ostream* os) { *os << c.name; }

class TvdosBreak : public testing::TestWithParam<BreakCase> {};

TEST_P(TvdosBreak, MidPlayStopsAndClosesAndRestoresTheMachine) {
    SKIP_WITHOUT_TVPLAY_COM();
    constexpr uint32_t kRate = 8000, kSeconds = 30;
    TempDir dir;
    dir.write("TONEVALE.INI", DefaultSettings());
    dir.write("long.wav", WaveFile(kRate, 8, 1, SampleData(kRate * kSeconds)));
    ProgramOptions o;
    o.cwd = dir.path();
    o.env["TONEVALE"] = dir.path();
    o.env["TONEVALE_MACHINE"] =
        dir.write("machine.ini",
                  MachineFile({{"Clock", "realtime"}, {"Output", "null"}, {"Report", dir.path() + "/report.txt"}}));
    o.env["TVDOS"] = TVDOS_BINARY;
    o.env["COM"] = TVPLAY_COM;
    o.shell_command = "exec \"$TVDOS\" \"$COM\" long.wav";
    o.stdin_terminal = GetParam().terminal;
    o.stdin_bytes = "p";
    o.signal_after_text = "Press any key";
    o.signal = SIGINT;
    o.signal_delay_ms = 1500;
    o.timeout_ms = 20000;
    const ProgramResult r = RunProgram(o);
    ASSERT_TRUE(r.signal_sent);
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    const std::string tail =
        "\tPress any key to Play the .WAV file, 'x' to exit ...\r\n"
        "\r\nStopping Digital Audio DMA ...\r\nClosing Tonevale Driver ...\r\n";
    ASSERT_GE(r.out.size(), tail.size()) << r.out;
    EXPECT_EQ(r.out.substr(r.out.size() - tail.size()), tail) << r.out;
    if (GetParam().terminal) {
        EXPECT_TRUE(r.terminal_restored);
    }
    const std::optional<Report> report = ReadReport(dir.path() + "/report.txt");
    ASSERT_TRUE(report.has_value());
    EXPECT_EQ(UnrestoredLines(*report, 1), std::vector<std::string>{});
    // It played, and the break cut the play short.
    EXPECT_GT(ReportLine(*report, "codec.interrupts").second, 0u);
    EXPECT_LT(ReportLine(*report, "codec.frames").second, kRate * kSeconds / 2);
}

INSTANTIATE_TEST_SUITE_P(Tvdos, TvdosBreak,
                         testing::Values(BreakCase{"terminal", true}, BreakCase{"redirected_stdin", false}),
                         [](const testing::TestParamInfo<BreakCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tvtest
