// TVPLAY.COM where a real PC, DOS or a memory manager can end or mislead
// it, under tvdos, which is as unforgiving: another processor, an old DOS,
// a critical error whatever DOS allows, a memory manager that remaps the
// program's memory, a resident INT 21h hook that hands back ESP's upper
// half set, and a PSP that gives less memory than SP suggests. Every run
// ends with its line, or goes on, with the board stopped and the machine
// put back.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/run_program.h"
#include "tests/tvdos/core_run.h"
#include "tests/tvdos/tvplay_com.h"
#include "tools/tvdos/virtual_dma.h"

namespace tvtest {
namespace {

constexpr size_t kHalf = 2756;
constexpr uint16_t kPsp = 0x1000;

// Drive C: with the default settings and play.wav, the machine on the
// virtual clock with its output and report in the test's directory.
class Session {
public:
    Session() {
        dir_.write("drive/TONEVALE.INI", DefaultSettings());
        dir_.write("drive/play.wav", WaveFile(22050, 8, 1, data_));
    }
    const std::string& data() const { return data_; }

    // tvdos with these options runs TVPLAY.COM play.wav.
    ProgramResult tvdos(const std::string& options, const std::string& keys) const {
        ProgramOptions o;
        o.cwd = dir_.path();
        o.env["TONEVALE"] = drive();
        o.env["TONEVALE_MACHINE"] = dir_.write("machine.ini", MachineFile(machine()));
        o.env["TVDOS"] = TVDOS_BINARY;
        o.env["COM"] = TVPLAY_COM;
        o.shell_command = "exec \"$TVDOS\" --drive drive " + options + " \"$COM\" play.wav";
        o.stdin_bytes = keys;
        return RunProgram(o);
    }
    // The same run in this process.
    CoreRun core(const std::string& keys) const {
        CoreRun run;
        run.com = TVPLAY_COM;
        run.drive = drive();
        run.args = {"play.wav"};
        run.env = {"TONEVALE=C:\\"};
        run.machine = machine();
        run.keys = keys;
        run.psp = kPsp;
        return run;
    }

    std::string sound() const { return ReadWave(dir_.path() + "/out.wav").data; }
    // What the run left unrestored and what the checker found: nothing, on every way out.
    std::vector<std::string> left_behind() const {
        std::vector<std::string> lines;
        const std::optional<Report> report = ReadReport(dir_.path() + "/report.txt");
        if (!report) return {"no report"};
        lines = UnrestoredLines(*report, 1);
        for (const std::string& finding : ReadFindings(dir_.path() + "/report.txt")) lines.push_back(finding);
        return lines;
    }

private:
    std::string drive() const { return dir_.path() + "/drive"; }
    std::vector<std::pair<std::string, std::string>> machine() const {
        return {{"Clock", "virtual"},
                {"Output", "wav:" + dir_.path() + "/out.wav"},
                {"Report", dir_.path() + "/report.txt"}};
    }

    TempDir dir_;
    std::string data_ = SampleData(6 * kHalf);
};

bool EndsWith(const std::string& text, const std::string& tail) {
    return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// ---- the processor ------------------------------------------------------------

struct ProcessorCase {
    const char* name;
    sim::CpuModel model;
};
// Its name in the test's name and in failures.
void PrintTo(const ProcessorCase& c, std::ostream* os) { *os << c.name; }

class TvplayProcessor : public testing::TestWithParam<ProcessorCase> {};

// An 8086 or 286 core stops at the first instruction it does not have, so
// a run that ends with the line and 255 and no fault ran none of the 386's.
TEST_P(TvplayProcessor, BeforeA386TheProgramSaysSoAndEnds) {
    SKIP_WITHOUT_TVPLAY_COM();
    Session s;
    CoreRun run = s.core("px");
    run.model = GetParam().model;
    const CoreRunResult r = RunOnCore(run);
    EXPECT_FALSE(r.outcome.fault) << r.outcome.message;
    EXPECT_EQ(r.out, "\t\a386 Or Later Processor Required\r\n\r\n");
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(s.left_behind(), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Tvplay, TvplayProcessor,
                         testing::Values(ProcessorCase{"i8086", sim::CpuModel::i8086},
                                         ProcessorCase{"i286", sim::CpuModel::i286}),
                         [](const testing::TestParamInfo<ProcessorCase>& info) {
                             return std::string(info.param.name);
                         });

TEST(TvplayProcessor, OnA386ItPlays) {
    SKIP_WITHOUT_TVPLAY_COM();
    Session s;
    const CoreRunResult r = RunOnCore(s.core("px"));
    ASSERT_FALSE(r.outcome.fault) << r.outcome.message;
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out.rfind("\r\nTonevale Digital Audio Driver", 0), 0u) << r.out;
    EXPECT_EQ(CheckPlays(s.sound(), 0x80, s.data(), 1), "");
}

// ---- DOS ----------------------------------------------------------------------

struct VersionCase {
    const char* name;
    const char* version;
    bool runs;
    int refused_status;  // DOS 1 has no exit status: INT 20h ends the program with 0
};
// Its name in the test's name and in failures.
void PrintTo(const VersionCase& c, std::ostream* os) { *os << c.name; }

class TvplayDosVersion : public testing::TestWithParam<VersionCase> {};

// Fail and the allowed actions of INT 24h came with DOS 3.0.
TEST_P(TvplayDosVersion, OlderThan3IsRefused) {
    SKIP_WITHOUT_TVPLAY_COM();
    Session s;
    const ProgramResult r = s.tvdos(std::string("--dos-version ") + GetParam().version, "px");
    EXPECT_EQ(r.err, "");
    if (GetParam().runs) {
        EXPECT_EQ(r.exit_status, 0);
        EXPECT_TRUE(EndsWith(r.out, "Closing Tonevale Driver ...\r\n")) << r.out;
    } else {
        EXPECT_EQ(r.exit_status, GetParam().refused_status);
        EXPECT_EQ(r.out, "\t\aDOS 3.0 Or Later Required\r\n\r\n");
    }
    EXPECT_EQ(s.left_behind(), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Tvplay, TvplayDosVersion,
                         testing::Values(VersionCase{"dos1", "1.25", false, 0}, VersionCase{"dos2", "2.11", false, 255},
                                         VersionCase{"dos3", "3.0", true, 0}, VersionCase{"dos6", "6.22", true, 0}),
                         [](const testing::TestParamInfo<VersionCase>& info) { return std::string(info.param.name); });

struct CriticalCase {
    const char* name;
    const char* plan;  // --critical-error N,AH
    int status;
    std::string tail;  // how the console text ends
};
// Its name in the test's name and in failures.
void PrintTo(const CriticalCase& c, std::ostream* os) { *os << c.name; }

class TvplayCriticalError : public testing::TestWithParam<CriticalCase> {};

// Reads 1 to 8 are the settings file's, 9 the .WAV header's, 10 on its data.
// Where DOS allows Fail the read fails and the program takes its own error
// path; where it does not, Abort ends the program through its termination
// address, which stops and closes first. Either way no hang and nothing
// left behind.
TEST_P(TvplayCriticalError, EndsOrGoesOnWithTheBoardStoppedAndTheMachinePutBack) {
    SKIP_WITHOUT_TVPLAY_COM();
    const CriticalCase& c = GetParam();
    Session s;
    const ProgramResult r = s.tvdos(std::string("--critical-error ") + c.plan, "px");
    EXPECT_EQ(r.exit_status, c.status) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(EndsWith(r.out, c.tail)) << r.out;
    EXPECT_EQ(s.left_behind(), std::vector<std::string>{});
}

const std::string kAborted = "\t\aCritical Error, Program Aborted\r\n\r\n";
const std::string kPrompt = "\tPress any key to Play the .WAV file, 'x' to exit ...\r\n";
const std::string kClosing = "\r\nStopping Digital Audio DMA ...\r\nClosing Tonevale Driver ...\r\n";

INSTANTIATE_TEST_SUITE_P(
    Tvplay, TvplayCriticalError,
    testing::Values(CriticalCase{"first_read_fail_allowed", "1,38", 255,
                                 "Detecting Tonevale ...\r\n\t\aTonevale Board Not Found\r\n\r\n"},
                    CriticalCase{"first_read_abort_only", "1,00", 0, "Detecting Tonevale ...\r\n" + kAborted},
                    CriticalCase{"first_read_retry_and_ignore", "1,30", 0, "Detecting Tonevale ...\r\n" + kAborted},
                    CriticalCase{"data_read_fail_allowed", "12,38", 0,
                                 "\t\aInput File \"play.wav\" Read Error\r\n\r\n" + kPrompt + kClosing},
                    CriticalCase{"data_read_abort_only", "12,00", 0, kPrompt + kAborted},
                    CriticalCase{"data_read_retry_and_ignore", "12,30", 0, kPrompt + kAborted}),
    [](const testing::TestParamInfo<CriticalCase>& info) { return std::string(info.param.name); });

// ---- a memory manager ---------------------------------------------------------

// The DMA storage across linear 50000h, where the manager's pages are not
// contiguous: the lock is refused, and so is the run, before anything is
// touched.
TEST(TvplayVirtualDma, AStorageAcrossNoncontiguousPagesIsRefused) {
    SKIP_WITHOUT_TVPLAY_COM();
    Session s;
    const uint32_t start = tvdos::VirtualDma::kSeam - 0x100;
    const uint32_t segment = (start - TvplayComSymbol("DmaBuffer")) / 16;
    char option[64];
    std::snprintf(option, sizeof option, "--memory-manager vds --segment %X", segment);
    const ProgramResult r = s.tvdos(option, "px");
    EXPECT_EQ(r.exit_status, 255) << r.err;
    EXPECT_EQ(r.out, "\t\aVirtual DMA Services Lock Failed, Error 01h\r\n\r\n");
    EXPECT_EQ(s.left_behind(), std::vector<std::string>{});
}

// Under the manager segment * 16 + offset is not where the DMA controller
// reads: a program that does not ask the services (the same program, with
// the services' bit in the BIOS data hidden from it) plays what lies under
// its pages, not its data.
TEST(TvplayVirtualDma, WithoutTheServicesTheDmaReadsTheWrongBytes) {
    SKIP_WITHOUT_TVPLAY_COM();
    for (const bool told : {true, false}) {
        Session s;
        CoreRun run = s.core("px");
        run.memory_manager = true;
        if (!told)
            run.before_start = [](sim::Processor& cpu) { cpu.write8(0x40, 0x7B, cpu.read8(0x40, 0x7B) & ~0x20); };
        const CoreRunResult r = RunOnCore(run);
        ASSERT_FALSE(r.outcome.fault) << r.outcome.message;
        EXPECT_EQ(r.status, 0);
        const std::string played = CheckPlays(s.sound(), 0x80, s.data(), 1);
        EXPECT_EQ(played.empty(), told) << (told ? played : "the data played without the services");
    }
}

// ---- a resident program, and DOS's PSP ------------------------------------------

// A resident INT 21h hook at 0800:0000 that calls the previous handler and
// returns with ESP's upper half set, SP intact:
//   PUSHF; CALL FAR [CS:0010h]; OR ESP, 5A5A0000h; RETF 2
TEST(TvplayResidentHook, ESPsUpperHalfSetByAnInt21HookLeavesThePlayIntact) {
    SKIP_WITHOUT_TVPLAY_COM();
    constexpr uint16_t kHook = 0x0800;
    Session s;
    CoreRun run = s.core("px");
    run.before_start = [](sim::Processor& cpu) {
        const std::vector<uint8_t> hook = {0x9C, 0x2E, 0xFF, 0x1E, 0x10, 0x00, 0x66, 0x81,
                                           0xCC, 0x00, 0x00, 0x5A, 0x5A, 0xCA, 0x02, 0x00};
        for (size_t i = 0; i < hook.size(); ++i) cpu.write8(kHook, static_cast<uint16_t>(i), hook[i]);
        cpu.write16(kHook, 0x10, cpu.read16(0, 0x21 * 4));
        cpu.write16(kHook, 0x12, cpu.read16(0, 0x21 * 4 + 2));
        cpu.write16(0, 0x21 * 4, 0x0000);
        cpu.write16(0, 0x21 * 4 + 2, kHook);
    };
    const CoreRunResult r = RunOnCore(run);
    ASSERT_FALSE(r.outcome.fault) << r.outcome.message;
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(EndsWith(r.out, kPrompt + kClosing)) << r.out;
    EXPECT_EQ(CheckPlays(s.sound(), 0x80, s.data(), 1), "");
    EXPECT_EQ(s.left_behind(), std::vector<std::string>{});
}

struct MemoryTopCase {
    const char* name;
    int spare;  // bytes beyond what the program needs: image, .bss, the least stack and SP's word
    bool runs;
};
// Its name in the test's name and in failures.
void PrintTo(const MemoryTopCase& c, std::ostream* os) { *os << c.name; }

class TvplayMemoryTop : public testing::TestWithParam<MemoryTopCase> {};

// PSP:2 gives less than a segment while SP still says FFFEh: the program
// runs in what it was given, or says it cannot, and nothing above is touched.
TEST_P(TvplayMemoryTop, TheProgramKeepsWithinPsp2) {
    SKIP_WITHOUT_TVPLAY_COM();
    const MemoryTopCase& c = GetParam();
    constexpr uint8_t kUntouched = 0xE5;
    const int bytes = static_cast<int>(TvplayComSymbol("__stack_limit")) + 2 + c.spare;
    const auto paragraphs = static_cast<uint16_t>(c.runs ? (bytes + 15) / 16 : bytes / 16);
    Session s;
    CoreRun run = s.core("px");
    run.before_start = [&](sim::Processor& cpu) {
        cpu.write16(kPsp, 0x02, static_cast<uint16_t>(kPsp + paragraphs));
        for (uint32_t at = uint32_t{paragraphs} * 16; at < 0x10000; ++at)
            cpu.write8(kPsp, static_cast<uint16_t>(at), kUntouched);
    };
    uint32_t touched = 0;
    run.after_end = [&](sim::Processor& cpu) {
        for (uint32_t at = uint32_t{paragraphs} * 16; at < 0x10000; ++at)
            touched += cpu.read8(kPsp, static_cast<uint16_t>(at)) != kUntouched;
    };
    const CoreRunResult r = RunOnCore(run);
    ASSERT_FALSE(r.outcome.fault) << r.outcome.message;
    if (c.runs) {
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(CheckPlays(s.sound(), 0x80, s.data(), 1), "");
    } else {
        EXPECT_EQ(r.status, 255);
        EXPECT_EQ(r.out, "\t\aNot Enough Memory\r\n\r\n");
    }
    EXPECT_EQ(touched, 0u) << "bytes above PSP:2 written";
    EXPECT_EQ(s.left_behind(), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Tvplay, TvplayMemoryTop,
                         testing::Values(MemoryTopCase{"just_enough", 0, true},
                                         MemoryTopCase{"a_little_more", 64, true},
                                         MemoryTopCase{"too_little", -2, false}),
                         [](const testing::TestParamInfo<MemoryTopCase>& info) {
                             return std::string(info.param.name);
                         });

}  // namespace
}  // namespace tvtest
