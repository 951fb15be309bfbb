// TVPLAY.COM under tvdos replays the host build's sessions: on the same
// machine file with the virtual clock, the same port accesses with the same
// values, the same DAC output, the same report, the same console text (CR LF
// aside) and the same exit status. The DMA buffer lies where DOS loads it:
// the test places the PSP so that it lands at the machine's buffer address,
// and tells the host build the same address. Under tvdos's memory manager
// the buffer lies elsewhere in physical memory, where the Virtual DMA
// Services say: the host build is told that address, and the port trace
// shows the 8237 programmed with it.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/run_program.h"
#include "tests/tvdos/tvplay_com.h"
#include "tools/tvdos/virtual_dma.h"

namespace tvtest {
namespace {

constexpr size_t kHalf = 2756;
constexpr uint32_t kBlockBytes = 5512;

// The offset of the driver's DMA buffer in TVPLAY.COM's segment, from the link map.
uint32_t DmaBufferOffset() {
    std::ifstream map(TVPLAY_COM_MAP);
    std::string line;
    while (std::getline(map, line)) {
        std::istringstream fields(line);
        std::string address, name, rest;
        if (fields >> address >> name && !(fields >> rest) && name == "DmaBuffer" && address.rfind("0x", 0) == 0)
            return static_cast<uint32_t>(std::stoul(address, nullptr, 16));
    }
    ADD_FAILURE() << "no DmaBuffer in " << TVPLAY_COM_MAP;
    return 0;
}

std::vector<std::pair<std::string, std::string>> MachineLines(const std::string& path) {
    std::vector<std::pair<std::string, std::string>> lines;
    std::ifstream in(path);
    EXPECT_TRUE(in) << path;
    std::string line;
    while (std::getline(in, line)) {
        line = line.substr(0, line.find('#'));
        const size_t eq = line.find('=');
        if (eq != std::string::npos && line.substr(0, eq) != "DmaBufferPhys")
            lines.emplace_back(line.substr(0, eq), line.substr(eq + 1));
    }
    return lines;
}

// The in/out lines of a trace without their times. The BIOS's timer
// interrupts (int 08 to its iret) are left out, since the host build has no
// timer. Everything else is compared exactly, the number of each status
// poll included: the one state that depends on elapsed time before the
// driver's first look, the codec's INIT, is over when either program starts,
// as the power-on reset lies the boot before it. (A CodecInitTime longer
// than the boot would make the codec's answers at detection depend on how
// long the start-up took, which differs between the builds: the DOS build's
// instructions take time too.)
std::vector<std::string> PortAccesses(const std::string& path) {
    std::ifstream in(path);
    EXPECT_TRUE(in) << path;
    std::vector<std::string> out;
    std::string time, kind, port, value;
    bool in_timer = false;
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        fields >> time >> kind;
        if (kind == "int") {
            fields >> value;
            in_timer = value == "08";
            continue;
        }
        if (kind == "iret") in_timer = false;
        if (in_timer || (kind != "in" && kind != "out")) continue;
        fields >> port >> value;
        const std::string access = kind + " " + port + " " + value;
        out.push_back(access);
    }
    return out;
}

// The stores into the DMA block that a trace shows (mem lines): address and length.
std::vector<std::pair<uint32_t, uint32_t>> StoreSpans(const std::string& path) {
    std::ifstream in(path);
    std::vector<std::pair<uint32_t, uint32_t>> out;
    std::string time, kind, phys;
    uint32_t length = 0;
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        if (fields >> time >> kind && kind == "mem" && fields >> phys >> length)
            out.emplace_back(static_cast<uint32_t>(std::stoul(phys, nullptr, 16)), length);
    }
    return out;
}

// The DAC output in half-blocks, the silent ones left out: how many silent
// halves the board plays between two steps depends on their duration.
std::vector<std::string> SoundingHalves(const std::string& data, char silence) {
    std::vector<std::string> halves;
    for (size_t at = 0; at < data.size(); at += kHalf) {
        const std::string half = data.substr(at, kHalf);
        if (half.find_first_not_of(silence) != std::string::npos) halves.push_back(half);
    }
    return halves;
}

// Report lines that count time rather than state: frames and interrupts
// played, and where the stopped channel's address and count stood.
bool CountsTime(const std::string& name) {
    return name == "codec.frames" || name == "codec.interrupts" ||
           (name.rfind("dma.ch", 0) == 0 &&
            (name.find(".address") != std::string::npos ||
             (name.find(".count") != std::string::npos && name.find("base_count") == std::string::npos)));
}

std::string Unix(const std::string& dos) {
    std::string out;
    for (size_t i = 0; i < dos.size(); ++i)
        if (!(dos[i] == '\r' && i + 1 < dos.size() && dos[i + 1] == '\n')) out += dos[i];
    return out;
}

bool EveryLineEndsInCrLf(const std::string& text) {
    for (size_t i = 0; i < text.size(); ++i)
        if (text[i] == '\n' && (i == 0 || text[i - 1] != '\r')) return false;
    return true;
}

struct ReplayCase {
    const char* name;
    const char* machine;   // examples/machines/<machine>.ini
    const char* settings;  // directory of its TONEVALE.INI in the tree; nullptr: TONEVALE unset
    uint32_t rate;         // 0: examples/tst8s22.wav
    uint16_t bits;
    uint16_t channels;
    const char* keys;
    int status;
    int plays;                       // plays whose sound must come out
    uint32_t buffer_phys = 0x2A000;  // where the DMA buffer should lie (in the program's view)
    bool wav_missing = false;
    bool memory_manager = false;
};
// Its name in the test's name and in failures.
void PrintTo(const ReplayCase& c, std::ostream* os) { *os << c.name; }

// Where the memory manager shows the program's linear address in physical memory.
uint32_t ManagedPhysical(uint32_t linear) {
    using tvdos::VirtualDma;
    return linear + (linear >= VirtualDma::kSeam ? VirtualDma::kUpperShift : VirtualDma::kLowerShift);
}

class Replay : public testing::TestWithParam<ReplayCase> {};

TEST_P(Replay, TvdosGivesTheHostBuildsSession) {
    SKIP_WITHOUT_TVPLAY_COM();
    const ReplayCase& c = GetParam();
    TempDir dir;
    std::string data;
    if (c.rate == 0) {
        data = ReadWholeFile(SourcePath("examples/tst8s22.wav")).substr(44);
        dir.write("play.wav", ReadWholeFile(SourcePath("examples/tst8s22.wav")));
    } else if (!c.wav_missing) {
        data = SampleData(3 * kHalf + 700, c.rate);
        dir.write("play.wav", WaveFile(c.rate, c.bits, c.channels, data));
    }
    if (c.settings) dir.write("TONEVALE.INI", ReadWholeFile(SourcePath(std::string(c.settings) + "/TONEVALE.INI")));

    // The lowest PSP segment that puts the buffer at or just above buffer_phys.
    const uint32_t offset = DmaBufferOffset();
    const uint32_t segment = (c.buffer_phys - offset + 15) / 16;
    const uint32_t phys = c.memory_manager ? ManagedPhysical(segment * 16 + offset) : segment * 16 + offset;
    char phys_text[16], segment_text[16];
    std::snprintf(phys_text, sizeof phys_text, "%X", phys);
    std::snprintf(segment_text, sizeof segment_text, "%X", segment);

    auto machine = [&](const std::string& who) {
        std::vector<std::pair<std::string, std::string>> lines{{"Clock", "virtual"}};
        for (const auto& l : MachineLines(SourcePath(std::string("examples/machines/") + c.machine + ".ini")))
            lines.push_back(l);
        lines.emplace_back("DmaBufferPhys", phys_text);
        lines.emplace_back("Output", "wav:" + dir.path() + "/" + who + ".wav");
        lines.emplace_back("Trace", dir.path() + "/" + who + ".trace");
        lines.emplace_back("Report", dir.path() + "/" + who + ".report");
        return dir.write(who + ".ini", MachineFile(lines));
    };
    auto options = [&](const std::string& who) {
        ProgramOptions o;
        o.cwd = dir.path();
        o.stdin_bytes = c.keys;
        o.env["TONEVALE_MACHINE"] = machine(who);
        if (c.settings) o.env["TONEVALE"] = dir.path();
        return o;
    };
    ProgramOptions host_options = options("host");
    host_options.args = {"play.wav"};
    const ProgramResult host = RunProgram(host_options);

    ProgramOptions dos_options = options("dos");
    dos_options.env["TVDOS"] = TVDOS_BINARY;
    dos_options.env["COM"] = TVPLAY_COM;
    dos_options.shell_command = std::string("exec \"$TVDOS\" --segment ") + segment_text +
                                (c.memory_manager ? " --memory-manager vds" : "") + " \"$COM\" play.wav";
    const ProgramResult dos = RunProgram(dos_options);

    EXPECT_EQ(host.exit_status, c.status) << host.err;
    EXPECT_EQ(dos.exit_status, host.exit_status) << dos.err;
    EXPECT_EQ(dos.err, "");
    EXPECT_TRUE(EveryLineEndsInCrLf(dos.out));
    EXPECT_EQ(Unix(dos.out), host.out);

    const std::vector<std::string> host_ports = PortAccesses(dir.path() + "/host.trace");
    EXPECT_EQ(host_ports.empty(), c.settings == nullptr);
    EXPECT_EQ(PortAccesses(dir.path() + "/dos.trace"), host_ports);
    // The same fills in the same order. The host build's watch compares
    // memory and so misses a fill that left every byte as it was (silence
    // over silence) and the filled bytes that held their value already; the
    // core tells every store.
    const auto host_fills = StoreSpans(dir.path() + "/host.trace");
    const auto dos_fills = StoreSpans(dir.path() + "/dos.trace");
    EXPECT_EQ(host_fills.empty(), c.plays == 0);
    size_t next = 0;
    for (size_t i = 0; i < host_fills.size(); ++i) {
        const auto [at, length] = host_fills[i];
        const auto holds = [&](const std::pair<uint32_t, uint32_t>& fill) {
            return fill.first <= at && at + length <= fill.first + fill.second;
        };
        while (next < dos_fills.size() && !holds(dos_fills[next])) ++next;
        ASSERT_LT(next, dos_fills.size()) << "no fill of tvdos's holds the host build's fill " << i << " at "
                                          << std::hex << at << ", " << std::dec << length << " bytes";
        ++next;
    }
    const std::optional<Report> host_report = ReadReport(dir.path() + "/host.report");
    const std::optional<Report> dos_report = ReadReport(dir.path() + "/dos.report");
    ASSERT_TRUE(host_report && dos_report);
    for (const auto& [name, values] : *host_report) {
        ASSERT_TRUE(dos_report->count(name)) << name;
        const auto [initial, final_value] = dos_report->at(name);
        EXPECT_EQ(initial, values.first) << name;
        if (!CountsTime(name)) {
            EXPECT_EQ(final_value, values.second) << name;
        }
    }

    const char silence = c.bits == 16 ? 0 : static_cast<char>(0x80);
    const WaveContents host_wave = ReadWave(dir.path() + "/host.wav");
    const WaveContents dos_wave = ReadWave(dir.path() + "/dos.wav");
    ASSERT_TRUE(host_wave.ok && dos_wave.ok);
    EXPECT_EQ(SoundingHalves(dos_wave.data, silence), SoundingHalves(host_wave.data, silence));
    if (c.plays > 0) {
        EXPECT_EQ(CheckPlays(dos_wave.data, static_cast<uint8_t>(silence), data, c.plays), "");
    }
}

constexpr uint32_t kPageCrossing = 0x2EA79;  // the first block ends past 30000h
// Under the memory manager: the first block lies within a 64 KB page of the
// program's view but, 111000h higher in physical memory, ends past 170000h.
constexpr uint32_t kManagedPageCrossing = 0x5E800;

INSTANTIATE_TEST_SUITE_P(
    Tvdos, Replay,
    testing::Values(ReplayCase{"example", "default", "examples", 0, 8, 2, "p", 0, 1},
                    ReplayCase{"ports220", "ports220", "examples/boards/ports220", 0, 8, 2, "p", 0, 1},
                    ReplayCase{"class2", "class2", "examples/boards/class2", 0, 8, 2, "p", 0, 1},
                    ReplayCase{"pagecross", "pagecross", "examples/boards/pagecross", 0, 8, 2, "p", 0, 1,
                               kPageCrossing},
                    ReplayCase{"mono8_11025", "default", "examples", 11025, 8, 1, "p", 0, 1},
                    ReplayCase{"mono8_44100", "default", "examples", 44100, 8, 1, "p", 0, 1},
                    ReplayCase{"stereo8_8000", "default", "examples", 8000, 8, 2, "p", 0, 1},
                    ReplayCase{"stereo8_32000", "default", "examples", 32000, 8, 2, "p", 0, 1},
                    ReplayCase{"mono16_16000", "default", "examples", 16000, 16, 1, "p", 0, 1},
                    ReplayCase{"mono16_48000", "default", "examples", 48000, 16, 1, "p", 0, 1},
                    ReplayCase{"stereo16_22050", "default", "examples", 22050, 16, 2, "p", 0, 1},
                    ReplayCase{"stereo16_44100", "default", "examples", 44100, 16, 2, "p", 0, 1},
                    ReplayCase{"two_plays_and_x", "default", "examples", 22050, 8, 1, "pqx", 0, 2},
                    ReplayCase{"not_found", "default", nullptr, 0, 8, 2, "p", 255, 0},
                    ReplayCase{"missing_wav", "default", "examples", 22050, 8, 1, "p", 0, 0, 0x2A000, true},
                    // The bounded wait ends the same way: no wave interrupt, stop, close.
                    ReplayCase{"wrong_irq", "wrongirq", "examples/boards/wrongirq", 0, 8, 2, "p", 0, 0},
                    ReplayCase{"memory_manager", "default", "examples", 0, 8, 2, "p", 0, 1, 0x2A000, false, true},
                    ReplayCase{"memory_manager_pagecross", "default", "examples", 0, 8, 2, "p", 0, 1,
                               kManagedPageCrossing, false, true}),
    [](const testing::TestParamInfo<ReplayCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tvtest
