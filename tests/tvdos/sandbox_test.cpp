// tvdos as a sandbox for a DOS program from anywhere: small programs
// assembled here try what a hostile one would (encodings the x86 core
// cannot translate, code that rewrites itself, routines that never return,
// the disk filled, hangs, signals, instruction prefixes, code loaded over
// code, jumps out of segments and into the ROM, DOS's device names, a race
// with a host process, hard links), and tvdos ends each with the program's
// status or with one line and status 3, the report written, within bounded
// memory, disk and time.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <regex.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/run_program.h"

namespace tvtest {
namespace {

using Bytes = std::vector<uint8_t>;

constexpr uint16_t kLoad = 0x100;
constexpr uint8_t kNop = 0x90;

// A .COM image put together by offset (as the program sees them, from
// 100h), the gaps filled with NOPs.
class Program {
public:
    Program& at(uint16_t offset, const Bytes& bytes) {
        const size_t from = offset - kLoad;
        if (image_.size() < from + bytes.size()) image_.resize(from + bytes.size(), kNop);
        std::copy(bytes.begin(), bytes.end(), image_.begin() + static_cast<std::ptrdiff_t>(from));
        return *this;
    }
    Program& text(uint16_t offset, const std::string& s) {
        Bytes b(s.begin(), s.end());
        b.push_back(0);
        return at(offset, b);
    }
    std::string bytes() const { return std::string(image_.begin(), image_.end()); }

private:
    Bytes image_;
};

// tvdos on a program in a directory of its own: PROG.COM beside drive/,
// the drive C: of the run, and a machine file with the report beside them.
struct Sandbox {
    TempDir dir;
    std::vector<std::pair<std::string, std::string>> machine = {{"Clock", "virtual"}};
    std::string options;
    ProgramOptions run_options;

    std::string drive() const { return dir.path() + "/drive"; }
    std::string report() const { return dir.path() + "/report.txt"; }

    ProgramResult run(const std::string& program) {
        dir.write("drive/.keep", "");
        dir.write("PROG.COM", program);
        std::vector<std::pair<std::string, std::string>> lines = machine;
        lines.emplace_back("Output", "null");
        lines.emplace_back("Report", report());
        ProgramOptions o = run_options;
        o.cwd = dir.path();
        o.env["TONEVALE_MACHINE"] = dir.write("machine.ini", MachineFile(lines));
        o.env["TVDOS"] = TVDOS_BINARY;
        const bool own_drive = options.find("--drive ") != std::string::npos;
        o.shell_command = "exec \"$TVDOS\" " + std::string(own_drive ? "" : "--drive drive ") + options + " PROG.COM";
        if (o.timeout_ms == ProgramOptions{}.timeout_ms) o.timeout_ms = 30000;
        return RunProgram(o);
    }
};

// The one line of a machine stop, as a regular expression: WHAT at a time
// that the caller gives as a pattern, CS:IP, the last port access (none, or
// the BIOS's end of a timer interrupt).
std::string StopLine(const std::string& what, const std::string& ns, const std::string& where,
                     const std::string& access = "(none|out 0020 20)") {
    return "^tvdos: machine stopped: " + what + " at " + ns + " ns, CS:IP " + where + "; last port access: " + access +
           "\n$";
}

// An extended regular expression, as POSIX has it, anywhere in text.
bool Matches(const std::string& text, const std::string& pattern) {
    regex_t re;
    if (regcomp(&re, pattern.c_str(), REG_EXTENDED | REG_NOSUB) != 0) return false;
    const bool found = regexec(&re, text.c_str(), 0, nullptr, 0) == 0;
    regfree(&re);
    return found;
}

// ---- the x86 core's own faults ----------------------------------------------

struct CoreCase {
    Bytes program;
    std::string err;
};
void PrintTo(const CoreCase& c, std::ostream* os) { *os << c.err; }

class TvdosCore : public testing::TestWithParam<CoreCase> {};

// Encodings on which Unicorn 2.0.1 aborts the process while it translates
// them; a 386 refuses each with an invalid-opcode exception.
TEST_P(TvdosCore, NeverDiesOfAnEncodingItCannotTranslate) {
    Sandbox box;
    const ProgramResult r = box.run(std::string(GetParam().program.begin(), GetParam().program.end()));
    EXPECT_EQ(r.term_signal, 0);
    EXPECT_EQ(r.exit_status, 3);
    EXPECT_EQ(r.err, "tvdos: " + GetParam().err + "\n");
    EXPECT_TRUE(ReadReport(box.report()).has_value());
}

INSTANTIATE_TEST_SUITE_P(
    Sandbox, TvdosCore,
    testing::Values(CoreCase{{0xFF, 0xD8}, "invalid instruction ff d8 at 1000:0100"},
                    CoreCase{{0xFF, 0xDF}, "invalid instruction ff df at 1000:0100"},
                    CoreCase{{0xFF, 0xE8}, "invalid instruction ff e8 at 1000:0100"},
                    CoreCase{{0xFF, 0xEF}, "invalid instruction ff ef at 1000:0100"},
                    CoreCase{{0xF0, 0x38, 0x00}, "invalid instruction f0 38 00 at 1000:0100"},
                    CoreCase{{0xF0, 0x39, 0x00}, "invalid instruction f0 39 00 at 1000:0100"},
                    CoreCase{{0xF0, 0xA6}, "invalid instruction f0 a6 at 1000:0100"},
                    CoreCase{{0xF0, 0xA7}, "invalid instruction f0 a7 at 1000:0100"},
                    CoreCase{{0xF0, 0x0F, 0xA3, 0xC0}, "invalid instruction f0 0f a3 c0 at 1000:0100"},
                    CoreCase{{0xF0, 0x0F, 0xAB, 0xC0}, "invalid instruction f0 0f ab c0 at 1000:0100"},
                    // What comes before it in the same block runs first.
                    CoreCase{{0xB8, 0x01, 0x00, 0x40, 0xFF, 0xD8}, "invalid instruction ff d8 at 1000:0104"}));

// ---- bounded memory -----------------------------------------------------------

// Two runs of a program that never ends, to its time limit: the longer one
// needs no more memory than the shorter, whatever the program does.
void ExpectMemoryBounded(const std::string& program, const char* short_limit, const char* long_limit) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the address sanitizer keeps freed memory on purpose";
#endif
    long rss[2] = {0, 0};
    const char* limits[2] = {short_limit, long_limit};
    for (int i = 0; i < 2; ++i) {
        Sandbox box;
        box.options = std::string("--time-limit ") + limits[i];
        const ProgramResult r = box.run(program);
        EXPECT_EQ(r.term_signal, 0);
        EXPECT_EQ(r.exit_status, 3) << r.err;
        EXPECT_TRUE(Matches(r.err, std::string("the run reached its time limit of ") + limits[i] + " s")) << r.err;
        rss[i] = r.max_rss_kb;
    }
    constexpr long kBoundKb = 256 * 1024;
    constexpr long kGrowthKb = 64 * 1024;
    EXPECT_LT(rss[1], kBoundKb);
    EXPECT_LT(rss[1] - rss[0], kGrowthKb) << rss[0] << " KB, then " << rss[1] << " KB";
}

TEST(TvdosMemory, CodeThatRewritesItsNextInstructionKeepsMemoryBounded) {
    // INC BYTE [0105h]: the immediate of the MOV that follows; JMP back.
    ExpectMemoryBounded(Program().at(0x100, {0xFE, 0x06, 0x05, 0x01, 0xB0, 0x00, 0xEB, 0xF8}).bytes(), "0.02", "0.2");
}

TEST(TvdosMemory, PushesOverTheLoopsOwnCodeKeepMemoryBounded) {
    // SP under the loop's JMP: each PUSH writes its two bytes (the same
    // ones, EB FB) over it.
    // CLI, so that no interrupt's frame lands there too.
    ExpectMemoryBounded(Program()
                            .at(0x100, {0xFA, 0xB8, 0xEB, 0xFB, 0xBC, 0x0C, 0x01})  // MOV AX, FBEBh; MOV SP, 010Ch
                            .at(0x107, {0x50, 0x58, 0x90, 0xEB, 0xFB})              // PUSH AX; POP AX; NOP; JMP 0107h
                            .bytes(),
                        "0.02", "0.2");
}

// The timer at 74 kHz into a routine that ends the interrupt, drops its
// frame (ADD SP, 6), enables interrupts and loops: each interrupt begins a
// routine that never returns.
TEST(TvdosMemory, RoutinesThatNeverReturnKeepTheBookkeepingBounded) {
    ExpectMemoryBounded(Program()
                            .at(0x100, {0xB8, 0x08, 0x25, 0xBA, 0x20, 0x01, 0xCD, 0x21})  // INT 08h to 0120h
                            .at(0x108, {0xB0, 0x34, 0xE6, 0x43})                          // PIT channel 0, mode 2
                            .at(0x10C, {0xB0, 0x10, 0xE6, 0x40, 0xB0, 0x00, 0xE6, 0x40})  // count 16
                            .at(0x114, {0xFB, 0xEB, 0xFE})                                // STI; JMP $
                            .at(0x120, {0xB0, 0x20, 0xE6, 0x20, 0x83, 0xC4, 0x06, 0xFB, 0xEB, 0xFE})
                            .bytes(),
                        "0.2", "10");
}

// ---- bounded disk ----------------------------------------------------------------

// Creates F.BIN, seeks to CX:DX and writes one byte; exits with the error
// code, or 100 plus the bytes written.
std::string SeekAndWrite(uint32_t position) {
    const auto hi = static_cast<uint16_t>(position >> 16), lo = static_cast<uint16_t>(position);
    return Program()
        .at(0x100, {0xB4, 0x3C, 0x31, 0xC9, 0xBA, 0x40, 0x01, 0xCD, 0x21, 0x89, 0xC3})  // create F.BIN, BX = handle
        .at(0x10B, {0xB8, 0x00, 0x42, 0xB9, static_cast<uint8_t>(hi), static_cast<uint8_t>(hi >> 8), 0xBA,
                    static_cast<uint8_t>(lo), static_cast<uint8_t>(lo >> 8), 0xCD, 0x21})  // seek to CX:DX
        .at(0x116, {0xB4, 0x40, 0xB9, 0x01, 0x00, 0xBA, 0x40, 0x01, 0xCD, 0x21})           // write 1 byte
        .at(0x120, {0x72, 0x04, 0x04, 0x64, 0xEB, 0x00, 0xB4, 0x4C, 0xCD, 0x21})           // JC exit; ADD AL, 100; exit
        .text(0x140, "F.BIN")
        .bytes();
}

struct DiskCase {
    const char* name;
    uint32_t position;
    const char* options;
    int status;
    long size;  // of F.BIN afterwards
};
void PrintTo(const DiskCase& c, std::ostream* os) { *os << c.name; }

class TvdosDisk : public testing::TestWithParam<DiskCase> {};

TEST_P(TvdosDisk, AWritePastTheFileOrDriveLimitIsDosOwnRefusal) {
    const DiskCase& c = GetParam();
    Sandbox box;
    box.options = c.options;
    const ProgramResult r = box.run(SeekAndWrite(c.position));
    EXPECT_EQ(r.exit_status, c.status) << r.err;
    struct stat st {};
    ASSERT_EQ(stat((box.drive() + "/F.BIN").c_str(), &st), 0);
    EXPECT_EQ(st.st_size, c.size);
    EXPECT_LE(st.st_blocks * 512, 64 * 1024);
}

INSTANTIATE_TEST_SUITE_P(Sandbox, TvdosDisk,
                         testing::Values(
                             // Past 2 GB - 1: access denied (5), nothing written.
                             DiskCase{"ffff0000", 0xFFFF0000u, "", 5, 0}, DiskCase{"minus_16", 0xFFFFFFF0u, "", 5, 0},
                             DiskCase{"two_gigabytes", 0x7FFFFFFFu, "", 5, 0},
                             // Within the file's limit, past the drive's: the disk is full, no byte written.
                             DiskCase{"past_the_drive", 0x7FFFFFF0u, "", 100, 0},
                             // A drive of 4 KB: eight clusters of 512 bytes, one of them the new name's.
                             DiskCase{"inside_a_small_drive", 1000, "--drive-size 4K", 101, 1001},
                             DiskCase{"past_a_small_drive", 3584, "--drive-size 4K", 100, 0}),
                         [](const testing::TestParamInfo<DiskCase>& info) { return std::string(info.param.name); });

// Writes 32 KB at a time until a write takes less; exits with the number
// of whole ones.
TEST(TvdosDisk, AFullDriveTakesWhatFitsAndSaysSo) {
    Sandbox box;
    box.options = "--drive-size 1M";
    const ProgramResult r = box.run(Program()
                                        .at(0x100, {0xB4, 0x3C, 0x31, 0xC9, 0xBA, 0x30, 0x01, 0xCD, 0x21, 0x89, 0xC3})
                                        .at(0x10B, {0x31, 0xF6})  // XOR SI, SI
                                        .at(0x10D, {0xB4, 0x40, 0xB9, 0x00, 0x80, 0x31, 0xD2, 0xCD, 0x21})
                                        .at(0x116, {0x72, 0x0A, 0x3D, 0x00, 0x80, 0x75, 0x05})  // JC, CMP AX, JNE
                                        .at(0x11D, {0x46, 0xEB, 0xED})                          // INC SI; JMP
                                        .at(0x122, {0x89, 0xF0, 0xB4, 0x4C, 0xCD, 0x21})        // exit SI
                                        .text(0x130, "FILL.BIN")
                                        .bytes());
    // 1 MB in 2048 clusters of 512 bytes; the name takes one: 31 whole
    // writes and one of 32256 bytes.
    EXPECT_EQ(r.exit_status, 31) << r.err;
    EXPECT_EQ(r.err, "tvdos: drive C: is full (2048 clusters of 512 bytes)\n");
    struct stat st {};
    ASSERT_EQ(stat((box.drive() + "/FILL.BIN").c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 2047 * 512);
}

struct SpaceCase {
    const char* options;
    uint16_t sectors_per_cluster, free_clusters, bytes_per_sector, total_clusters;
};
void PrintTo(const SpaceCase& c, std::ostream* os) { *os << c.options; }

class TvdosFreeSpace : public testing::TestWithParam<SpaceCase> {};

// INT 21h 36h after a file of 1000 bytes is made: AX, BX, CX, DX to stdout.
TEST_P(TvdosFreeSpace, ReportsTheDrivesSizeAndWhatIsLeft) {
    const SpaceCase& c = GetParam();
    Sandbox box;
    box.options = c.options;
    const ProgramResult r = box.run(Program()
                                        .at(0x100, {0xB4, 0x3C, 0x31, 0xC9, 0xBA, 0x40, 0x01, 0xCD, 0x21, 0x89, 0xC3})
                                        .at(0x10B, {0xB4, 0x40, 0xB9, 0xE8, 0x03, 0x31, 0xD2, 0xCD, 0x21})
                                        .at(0x114, {0xB4, 0x36, 0xB2, 0x03, 0xCD, 0x21})  // DL = 3: drive C:
                                        .at(0x11A, {0xA3, 0x50, 0x01, 0x89, 0x1E, 0x52, 0x01})
                                        .at(0x121, {0x89, 0x0E, 0x54, 0x01, 0x89, 0x16, 0x56, 0x01})
                                        .at(0x129, {0xB4, 0x40, 0xBB, 0x01, 0x00, 0xB9, 0x08, 0x00, 0xBA, 0x50, 0x01,
                                                    0xCD, 0x21, 0xB8, 0x00, 0x4C, 0xCD, 0x21})
                                        .text(0x140, "A.TXT")
                                        .at(0x150, Bytes(8, 0))
                                        .bytes());
    ASSERT_EQ(r.exit_status, 0) << r.err;
    ASSERT_EQ(r.out.size(), 8u);
    const auto word = [&](int i) {
        return static_cast<uint16_t>(static_cast<uint8_t>(r.out[2 * i]) | static_cast<uint8_t>(r.out[2 * i + 1]) << 8);
    };
    EXPECT_EQ(word(0), c.sectors_per_cluster);
    EXPECT_EQ(word(1), c.free_clusters);
    EXPECT_EQ(word(2), c.bytes_per_sector);
    EXPECT_EQ(word(3), c.total_clusters);
}

INSTANTIATE_TEST_SUITE_P(
    Sandbox, TvdosFreeSpace,
    testing::Values(
        // The largest FAT16 drive: 65524 clusters of 64 sectors; the name and the file take one each.
        SpaceCase{"", 64, 65522, 512, 65524},
        // 10 MB: clusters of one sector; the file takes two.
        SpaceCase{"--drive-size 10M", 1, 20477, 512, 20480},
        // 100 MB: 204800 sectors, clusters of four, the file's 1000 bytes in one.
        SpaceCase{"--drive-size 100M", 4, 51198, 512, 51200}));

// ---- bounded time -------------------------------------------------------------------

struct TimeCase {
    const char* name;
    Bytes program;
    const char* options;
    std::string line;  // a regular expression
};
void PrintTo(const TimeCase& c, std::ostream* os) { *os << c.name; }

class TvdosTime : public testing::TestWithParam<TimeCase> {};

TEST_P(TvdosTime, AHangStopsTheMachine) {
    const TimeCase& c = GetParam();
    Sandbox box;
    box.options = c.options;
    const ProgramResult r = box.run(std::string(c.program.begin(), c.program.end()));
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit_status, 3);
    EXPECT_TRUE(Matches(r.err, c.line)) << r.err;
    EXPECT_TRUE(ReadReport(box.report()).has_value());
}

INSTANTIATE_TEST_SUITE_P(
    Sandbox, TvdosTime,
    testing::Values(
        // Interrupts enabled, no end: only the time limit ends it.
        TimeCase{"sti_loop",
                 {0xFB, 0xEB, 0xFE},
                 "--time-limit 0.5",
                 StopLine("the run reached its time limit of 0.5 s", "500[0-9]{6}", "1000:0101")},
        // The timer at its fastest, ended by the BIOS: the run is all interrupts, to the limit.
        TimeCase{"timer_storm",
                 {0xB0, 0x34, 0xE6, 0x43, 0xB0, 0x02, 0xE6, 0x40, 0xB0, 0x00, 0xE6, 0x40, 0xFB, 0xEB, 0xFE},
                 "--time-limit 0.05",
                 StopLine("the run reached its time limit of 0.05 s", "50[0-9]{6}", "1000:010(C|D)", "out 0020 20")},
        // Interrupts disabled, and a DOS call every 180 us that returns at
        // once: the time inside them counts.
        TimeCase{"cli_dos_loop",
                 {0xFA, 0xB4, 0x30, 0xCD, 0x21, 0xB9, 0xE8, 0x03, 0xE2, 0xFE, 0xEB, 0xF5},
                 "",
                 StopLine("the CPU ran with interrupts disabled for 2 s", "200[0-9]{7}", "1000:01(01|03|05|08|0A)")},
        // The program's termination address set to INT 20h's own entry (read
        // from the vector table), then INT 20h: the end leads to the end again.
        TimeCase{"termination_loop",
                 {0x31, 0xC0, 0x8E, 0xC0, 0x26, 0xA1, 0x80, 0x00, 0xA3, 0x0A, 0x00, 0x26, 0xA1, 0x82, 0x00, 0xA3, 0x0C,
                  0x00, 0xCD, 0x20},
                 "--time-limit 1",
                 StopLine("the BIOS's and DOS's handlers led back into themselves 65536 times without an "
                          "instruction between",
                          "[0-9]+", "F000:[0-9A-F]{4}")}),
    [](const testing::TestParamInfo<TimeCase>& info) { return std::string(info.param.name); });

// ---- host signals ------------------------------------------------------------------

// A program that makes no DOS call on the real-time clock, and signals.
struct SignalCase {
    const char* name;
    std::vector<int> signals;
    std::string what;
};
void PrintTo(const SignalCase& c, std::ostream* os) { *os << c.name; }

class TvdosSignal : public testing::TestWithParam<SignalCase> {};

TEST_P(TvdosSignal, IsActedOnWithinItsBoundThroughTheMachinesStop) {
    const SignalCase& c = GetParam();
    Sandbox box;
    box.machine = {{"Clock", "realtime"}};
    // Prints R, then STI; JMP $.
    const std::string program = Program().at(0x100, {0xB4, 0x02, 0xB2, 'R', 0xCD, 0x21, 0xFB, 0xEB, 0xFE}).bytes();
    box.run_options.signal_after_text = "R";
    box.run_options.keep_stdin_open = true;
    const std::vector<int> signals = c.signals;
    box.run_options.action = [signals](ChildControl& child) {
        for (int s : signals) {
            kill(child.pid, s);
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    };
    box.run_options.timeout_ms = 20000;
    const ProgramResult r = box.run(program);
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.term_signal, 0);
    EXPECT_EQ(r.exit_status, 3);
    // In the program's loop, or about to enter the BIOS's timer routine.
    EXPECT_TRUE(Matches(r.err, StopLine(c.what, "[0-9]+", "(1000:01(06|07)|F000:1040)"))) << r.err;
    EXPECT_TRUE(ReadReport(box.report()).has_value());
}

INSTANTIATE_TEST_SUITE_P(
    Sandbox, TvdosSignal,
    testing::Values(SignalCase{"sigint", {SIGINT}, "SIGINT and no DOS call within 1 s to take it"},
                    SignalCase{"sigterm", {SIGTERM}, "SIGTERM and no DOS call within 1 s to take it"},
                    SignalCase{"sighup", {SIGHUP}, "SIGHUP and no DOS call within 1 s to take it"},
                    SignalCase{"two_sigints", {SIGINT, SIGINT}, "a second SIGINT before the program took the first"},
                    SignalCase{"sigint_sigterm", {SIGINT, SIGTERM}, "SIGTERM before the program took the SIGINT"}),
    [](const testing::TestParamInfo<SignalCase>& info) { return std::string(info.param.name); });

// Each Ctrl-C is a break of its own: the program's INT 23h handler counts
// them and returns, its loop of DOS calls takes each, and it exits after
// the second with 40 plus the count.
TEST(TvdosSignal, EveryCtrlCRunsTheProgramsBreakHandler) {
    Sandbox box;
    box.machine = {{"Clock", "realtime"}};
    const std::string program = Program()
                                    .at(0x100, {0xB8, 0x23, 0x25, 0xBA, 0x30, 0x01, 0xCD, 0x21})  // INT 23h to 0130h
                                    .at(0x108, {0xB4, 0x02, 0xB2, 'R', 0xCD, 0x21})               // print R
                                    .at(0x10E, {0xB4, 0x0B, 0xCD, 0x21})                          // loop: 0Bh
                                    .at(0x112, {0x80, 0x3E, 0x40, 0x01, 0x02, 0x72, 0xF5})        // CMP [0140h], 2; JB
                                    .at(0x119, {0xA0, 0x40, 0x01, 0x04, 0x28, 0xB4, 0x4C, 0xCD, 0x21})
                                    .at(0x130, {0xFE, 0x06, 0x40, 0x01, 0xCF})  // INC BYTE [0140h]; IRET
                                    .at(0x140, {0x00})
                                    .bytes();
    box.run_options.signal_after_text = "R";
    box.run_options.keep_stdin_open = true;
    box.run_options.action = [](ChildControl& child) {
        kill(child.pid, SIGINT);
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        kill(child.pid, SIGINT);
    };
    box.run_options.timeout_ms = 20000;
    const ProgramResult r = box.run(program);
    EXPECT_EQ(r.term_signal, 0);
    EXPECT_EQ(r.exit_status, 42) << r.err;
    EXPECT_EQ(r.out, "R^C\r\n^C\r\n");
    EXPECT_EQ(r.err, "");
}

// ---- the boundary logic and stale code -------------------------------------------------

struct FlowCase {
    const char* name;
    std::string program;
    int status;
    std::string err;
};
void PrintTo(const FlowCase& c, std::ostream* os) { *os << c.name; }

class TvdosFlow : public testing::TestWithParam<FlowCase> {};

TEST_P(TvdosFlow, RunsAsOnA386) {
    const FlowCase& c = GetParam();
    Sandbox box;
    box.dir.write("drive/CODE.BIN", std::string("\xB0\x02\xC3", 3));  // MOV AL, 2; RET
    const ProgramResult r = box.run(c.program);
    EXPECT_EQ(r.exit_status, c.status) << r.err;
    EXPECT_EQ(r.err, c.err.empty() ? "" : "tvdos: " + c.err + "\n");
}

// After CLI and an STI behind five CS prefixes: MOV DX, 250; loops of
// 65536 LOOPs, 2.95 s with interrupts enabled; INT 20h.
std::string StiBehindPrefixes() {
    return Program()
        .at(0x100, {0xFA, 0x2E, 0x2E, 0x2E, 0x2E, 0x2E, 0xFB})
        .at(0x107, {0xBA, 0xFA, 0x00, 0xB9, 0x00, 0x00, 0xE2, 0xFE, 0x4A, 0x75, 0xF8, 0xCD, 0x20})
        .bytes();
}

// A timer routine (0130h) that notes it ran; STI, then a CLI behind five
// ES prefixes and 94 ms of loops; exits with the note.
std::string CliBehindPrefixes() {
    return Program()
        .at(0x100, {0xB8, 0x08, 0x25, 0xBA, 0x30, 0x01, 0xCD, 0x21, 0xFB})
        .at(0x109, {0x26, 0x26, 0x26, 0x26, 0x26, 0xFA})
        .at(0x10F, {0xBA, 0x08, 0x00, 0xB9, 0x00, 0x00, 0xE2, 0xFE, 0x4A, 0x75, 0xF8})
        .at(0x11A, {0xA0, 0x40, 0x01, 0xB4, 0x4C, 0xCD, 0x21})
        .at(0x130, {0xC6, 0x06, 0x40, 0x01, 0x01, 0x50, 0xB0, 0x20, 0xE6, 0x20, 0x58, 0xCF})
        .at(0x140, {0x00})
        .bytes();
}

// CALL 0140h (MOV AL, 1; RET); read CODE.BIN (MOV AL, 2; RET) over it;
// CALL 0140h again; exits with 10 times the second AL plus the first.
std::string CodeReadOverCode() {
    return Program()
        .at(0x100, {0xE8, 0x3D, 0x00, 0xA2, 0x60, 0x01})                          // CALL; MOV [0160h], AL
        .at(0x106, {0xB8, 0x00, 0x3D, 0xBA, 0x50, 0x01, 0xCD, 0x21, 0x89, 0xC3})  // open CODE.BIN
        .at(0x110, {0xB4, 0x3F, 0xB9, 0x03, 0x00, 0xBA, 0x40, 0x01, 0xCD, 0x21})  // read 3 bytes to 0140h
        .at(0x11A, {0xE8, 0x23, 0x00})                                            // CALL 0140h
        .at(0x11D, {0xB4, 0x0A, 0xF6, 0xE4, 0x02, 0x06, 0x60, 0x01, 0xB4, 0x4C, 0xCD, 0x21})
        .at(0x140, {0xB0, 0x01, 0xC3})
        .text(0x150, "CODE.BIN")
        .bytes();
}

// MOV BYTE [FFFFh], op; JMP FFFFh.
std::string RunAtTheSegmentsEnd(uint8_t op) {
    return Program().at(0x100, {0xC6, 0x06, 0xFF, 0xFF, op, 0xE9, 0xF7, 0xFE}).bytes();
}

INSTANTIATE_TEST_SUITE_P(
    Sandbox, TvdosFlow,
    testing::Values(
        FlowCase{"sti_behind_five_prefixes", StiBehindPrefixes(), 0, ""},
        FlowCase{"cli_behind_five_prefixes", CliBehindPrefixes(), 0, ""},
        FlowCase{"code_read_over_code", CodeReadOverCode(), 21, ""},
        // IP does not wrap: past FFFFh is the 386's general protection fault.
        FlowCase{"past_the_segments_end", RunAtTheSegmentsEnd(kNop), 3,
                 "general protection fault: execution at offset 10000h, past the code segment's end at 1000:FFFF"},
        FlowCase{"across_the_segments_end", RunAtTheSegmentsEnd(0xB8), 3,
                 "general protection fault: the instruction runs past offset FFFFh of the code segment at 1000:FFFF"}),
    [](const testing::TestParamInfo<FlowCase>& info) { return std::string(info.param.name); });

// ---- what each fault is called -------------------------------------------------------

INSTANTIATE_TEST_SUITE_P(
    Messages, TvdosFlow,
    testing::Values(
        FlowCase{"jump_into_the_rom", Program().at(0x100, {0xEA, 0x00, 0x00, 0x00, 0xF0}).bytes(), 3,
                 "the program ran into the BIOS's ROM, which holds no code there at F000:0000"},
        FlowCase{"jump_to_the_reset_vector", Program().at(0x100, {0xEA, 0xF0, 0xFF, 0x00, 0xF0}).bytes(), 3,
                 "the program ran into the BIOS's ROM, which holds no code there at F000:FFF0"},
        // 32-bit far jumps: to 1000:00010000 (mapped) and 0000:00200000 (past 1 MB).
        FlowCase{"jump_past_the_segment", Program().at(0x100, {0x66, 0xEA, 0x00, 0x00, 0x01, 0x00, 0x00, 0x10}).bytes(),
                 3, "general protection fault: execution at offset 10000h, past the code segment's end at 1000:0100"},
        FlowCase{"jump_past_one_megabyte",
                 Program().at(0x100, {0x66, 0xEA, 0x00, 0x00, 0x20, 0x00, 0x00, 0x00}).bytes(), 3,
                 "general protection fault: execution at offset 200000h, past the code segment's end at 1000:0100"},
        // MOV EAX, CR0; OR EAX, 80000001h; MOV CR0, EAX; then INT 21h.
        FlowCase{"paging_on",
                 Program()
                     .at(0x100, {0x0F, 0x20, 0xC0, 0x66, 0x0D, 0x01, 0x00, 0x00, 0x80, 0x0F, 0x22, 0xC0, 0xCD, 0x21})
                     .bytes(),
                 3,
                 "the program switched the CPU to protected mode or paging, which tvdos does not provide at 1000:0109"},
        FlowCase{"protected_mode_then_dos",
                 Program().at(0x100, {0x0F, 0x20, 0xC0, 0x0C, 0x01, 0x0F, 0x22, 0xC0, 0xB4, 0x30, 0xCD, 0x21}).bytes(),
                 3,
                 "the program switched the CPU to protected mode or paging, which tvdos does not provide at 1000:0105"},
        // INT 6 is a software interrupt through the invalid opcode's vector.
        FlowCase{"software_int_6", Program().at(0x100, {0x90, 0xCD, 0x06}).bytes(), 3,
                 "BIOS service INT 06h is not provided at 1000:0101"},
        // Fourteen prefixes and STI are 15 bytes, which a 386 takes; one more is too long.
        FlowCase{"fifteen_bytes", std::string(14, '\x2E') + "\xFB\xCD\x20", 0, ""},
        FlowCase{"sixteen_bytes", std::string(15, '\x2E') + "\xFB\xCD\x20", 3,
                 "general protection fault: an instruction longer than 15 bytes at 1000:0100"}),
    [](const testing::TestParamInfo<FlowCase>& info) { return std::string(info.param.name); });

struct OptionCase {
    const char* options;
    std::string first_line;
};
void PrintTo(const OptionCase& c, std::ostream* os) { *os << c.options; }

class TvdosOptions : public testing::TestWithParam<OptionCase> {};

TEST_P(TvdosOptions, ABadValueIsRefusedByName) {
    Sandbox box;
    box.options = GetParam().options;
    const ProgramResult r = box.run(Program().at(0x100, {0xCD, 0x20}).bytes());
    EXPECT_EQ(r.exit_status, 2);
    EXPECT_EQ(r.err.substr(0, r.err.find('\n')), "tvdos: " + GetParam().first_line);
}

INSTANTIATE_TEST_SUITE_P(
    Sandbox, TvdosOptions,
    testing::Values(
        OptionCase{"--drive-size 2G",
                   "--drive-size: 2G is not a size from 512 to 2096768K: bytes, or a number with K, M or G"},
        OptionCase{"--drive-size 100",
                   "--drive-size: 100 is not a size from 512 to 2096768K: bytes, or a number with K, M or G"},
        OptionCase{"--drive-size 1MB",
                   "--drive-size: 1MB is not a size from 512 to 2096768K: bytes, or a number with K, M or G"},
        OptionCase{"--time-limit 0", "--time-limit: 0 is not seconds of the machine's time, more than 0"},
        OptionCase{"--time-limit -1", "--time-limit: -1 is not seconds of the machine's time, more than 0"},
        OptionCase{"--time-limit 1s", "--time-limit: 1s is not seconds of the machine's time, more than 0"}));

TEST(TvdosMessages, ADriveThatIsAFileIsRefusedAtTheStart) {
    Sandbox box;
    box.options = "--drive PROG.COM";
    const ProgramResult r = box.run(Program().at(0x100, {0xCD, 0x20}).bytes());
    EXPECT_EQ(r.exit_status, 2);
    EXPECT_EQ(r.err, "tvdos: drive C: \"PROG.COM\" is no directory here\n");
}

// ---- DOS's devices, links, and a race with the host --------------------------------------

// Opens the path at 0140h with access AL; exits with the handle, or 100
// plus DOS's error code.
std::string OpenExit(const std::string& path, uint8_t access = 0) {
    return Program()
        .at(0x100, {0xB8, access, 0x3D, 0xBA, 0x40, 0x01, 0xCD, 0x21, 0x73, 0x02, 0x04, 0x64, 0xB4, 0x4C, 0xCD, 0x21})
        .text(0x140, path)
        .bytes();
}

struct DeviceCase {
    const char* name;
    std::string path;
    int status;
    std::string err;
};
void PrintTo(const DeviceCase& c, std::ostream* os) { *os << c.name; }

class TvdosDevice : public testing::TestWithParam<DeviceCase> {};

TEST_P(TvdosDevice, FollowsDos) {
    const DeviceCase& c = GetParam();
    Sandbox box;
    box.dir.write("drive/NAME.TXT", "a file");
    const ProgramResult r = box.run(OpenExit(c.path));
    EXPECT_EQ(r.exit_status, c.status);
    EXPECT_EQ(r.err, c.err.empty() ? "" : "tvdos: " + c.err + "\n");
    for (const char* name : {"CON", "NUL", "AUX", "PRN", "CLOCK$", "COM1", "NUL.TXT"})
        EXPECT_NE(access((box.drive() + "/" + name).c_str(), F_OK), 0) << name;
}

INSTANTIATE_TEST_SUITE_P(
    Sandbox, TvdosDevice,
    testing::Values(DeviceCase{"con", "CON", 3, ""}, DeviceCase{"nul", "NUL", 3, ""},
                    DeviceCase{"nul_with_extension", "nul.txt", 3, ""},
                    DeviceCase{"aux", "AUX", 105, "\"AUX\" names a DOS device that tvdos does not provide, refused"},
                    DeviceCase{"clock", "C:\\CLOCK$", 105,
                               "\"C:\\CLOCK$\" names a DOS device that tvdos does not provide, refused"},
                    DeviceCase{"com1", "COM1", 105, "\"COM1\" names a DOS device that tvdos does not provide, refused"},
                    DeviceCase{"prn", "PRN.LST", 105,
                               "\"PRN.LST\" names a DOS device that tvdos does not provide, refused"},
                    // A file's name is no directory.
                    DeviceCase{"file_then_dot", "NAME.TXT\\.", 103, ""}),
    [](const testing::TestParamInfo<DeviceCase>& info) { return std::string(info.param.name); });

// Creates CON and NUL and writes to both: CON is the console, NUL takes
// every byte and keeps none; exits with what NUL's write took.
TEST(TvdosDevice, ConIsTheConsoleAndNulTakesEverything) {
    Sandbox box;
    const ProgramResult r = box.run(Program()
                                        .at(0x100, {0xB4, 0x3C, 0x31, 0xC9, 0xBA, 0x40, 0x01, 0xCD, 0x21, 0x89, 0xC3})
                                        .at(0x10B, {0xB4, 0x40, 0xB9, 0x02, 0x00, 0xBA, 0x50, 0x01, 0xCD, 0x21})
                                        .at(0x115, {0xB4, 0x3C, 0x31, 0xC9, 0xBA, 0x48, 0x01, 0xCD, 0x21, 0x89, 0xC3})
                                        .at(0x120, {0xB4, 0x40, 0xB9, 0x05, 0x00, 0xBA, 0x50, 0x01, 0xCD, 0x21})
                                        .at(0x12A, {0xB4, 0x4C, 0xCD, 0x21})
                                        .text(0x140, "con")
                                        .text(0x148, "NUL")
                                        .text(0x150, "hi")
                                        .bytes());
    EXPECT_EQ(r.exit_status, 5) << r.err;
    EXPECT_EQ(r.out, "hi");
    EXPECT_NE(access((box.drive() + "/CON").c_str(), F_OK), 0);
    EXPECT_NE(access((box.drive() + "/NUL").c_str(), F_OK), 0);
}

// A name on the drive for a file outside it: refused, read or write, and
// the outside file keeps its bytes.
TEST(TvdosLinks, AHardLinkToAFileOutsideIsRefused) {
    for (uint8_t access : {0, 2}) {
        Sandbox box;
        box.dir.write("outside.txt", "outside");
        box.dir.write("drive/.keep", "");
        ASSERT_EQ(link((box.dir.path() + "/outside.txt").c_str(), (box.drive() + "/X.TXT").c_str()), 0);
        const ProgramResult r = box.run(OpenExit("X.TXT", access));
        EXPECT_EQ(r.exit_status, 105);
        EXPECT_EQ(r.err, "tvdos: \"X.TXT\" has other names on the host (a hard link), refused\n");
        EXPECT_EQ(ReadWholeFile(box.dir.path() + "/outside.txt"), "outside");
    }
}

// A host process swaps SUB (a directory of the drive) with LINK (a link to
// a directory outside) as fast as it can, while the program creates and
// writes SUB\A.TXT, and reads it, 20000 times each (as long as the race
// takes to show on a drive that checks each name before it opens the
// path): the file outside keeps its bytes, and no read ever sees them.
TEST(TvdosRace, ADirectorySwappedForALinkNeverLeadsOutside) {
    Sandbox box;
    box.dir.write("outside/A.TXT", "outside");
    box.dir.write("drive/SUB/A.TXT", "inside");
    ASSERT_EQ(symlink((box.dir.path() + "/outside").c_str(), (box.drive() + "/LINK").c_str()), 0);
    // Loop (CX 20000): create SUB\A.TXT, write "inside", close; open it,
    // read a byte, close; count the reads that gave 'o'. Exits with 1 when
    // one did.
    const std::string program =
        Program()
            .at(0x100, {0xB9, 0x20, 0x4E, 0x31, 0xF6})                                            // CX = 20000, SI = 0
            .at(0x105, {0x51, 0xB4, 0x3C, 0x31, 0xC9, 0xBA, 0x60, 0x01, 0xCD, 0x21, 0x72, 0x32})  // create; JC next
            .at(0x111, {0x89, 0xC3, 0xB4, 0x40, 0xB9, 0x06, 0x00, 0xBA, 0x70, 0x01, 0xCD, 0x21})  // write 6
            .at(0x11D, {0xB4, 0x3E, 0xCD, 0x21})                                                  // close
            .at(0x121, {0xB8, 0x00, 0x3D, 0xBA, 0x60, 0x01, 0xCD, 0x21, 0x72, 0x18})              // open; JC next
            .at(0x12B, {0x89, 0xC3, 0xB4, 0x3F, 0xB9, 0x01, 0x00, 0xBA, 0x80, 0x01, 0xCD, 0x21})  // read 1
            .at(0x137, {0xB4, 0x3E, 0xCD, 0x21, 0x80, 0x3E, 0x80, 0x01, 'o', 0x75, 0x01, 0x46})   // close; 'o'? SI++
            .at(0x143, {0x59, 0xE2, 0xBF})                                                        // next: POP CX; LOOP
            .at(0x146, {0x31, 0xC0, 0x85, 0xF6, 0x74, 0x02, 0xB0, 0x01, 0xB4, 0x4C, 0xCD, 0x21})  // exit SI != 0
            .text(0x160, "SUB\\A.TXT")
            .text(0x170, "inside")
            .bytes();
    std::atomic<bool> done{false};
    std::thread swapper([&] {
        const std::string sub = box.drive() + "/SUB", link_path = box.drive() + "/LINK";
        while (!done.load()) renameat2(AT_FDCWD, sub.c_str(), AT_FDCWD, link_path.c_str(), RENAME_EXCHANGE);
    });
    const ProgramResult r = box.run(program);
    done = true;
    swapper.join();
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_EQ(ReadWholeFile(box.dir.path() + "/outside/A.TXT"), "outside");
}

}  // namespace
}  // namespace tvtest
