// The whole program on a virtual-clock machine, with its three inputs fuzzed
// together: the machine file, TONEVALE.INI, the keys typed and the .WAV
// file. The input is those four pieces in that order, each but the last
// ended by a line "@@@"; the pieces after the last one given are files that
// are not there. Checked against the
// rules, not against the program: the console text line by line, the exit
// status, the codec's output (each play's data once, between silence) and
// the machine's report (every register, mask and vector put back).
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "driver/tonevale.h"
#include "hw/host/run.h"
#include "hw/hw.h"
#include "player/player.h"
#include "sim/machine.h"
#include "sim/machine_config.h"
#include "tests/fuzz/fuzz_support.h"
#include "tests/support/run_program.h"

namespace {

constexpr char kPieceEnd[] = "@@@\n";
constexpr char kMachineName[] = "machine.ini";
constexpr char kDirectory[] = "/fuzz";
constexpr char kSettingsPath[] = "/fuzz/TONEVALE.INI";
constexpr char kWaveName[] = "f.wav";
constexpr size_t kMaxKeys = 4;  // plays cost simulated time; four show every way a play ends
constexpr size_t kHeaderBytes = 44;
// The codec's power-on reset lies the boot before the program starts: an
// INIT no longer than this has cleared before the probe reads it.
constexpr sim::Nanos kInitBeforeProbe = sim::Bios::kBootTime + 2000;

// The codec's fourteen rates.
constexpr uint32_t kRates[] = {5512,  6615,  8000,  9600,  11025, 16000, 18900,
                               22050, 27428, 32000, 33075, 37800, 44100, 48000};
// The lines the board's interrupt codes stand for, by family.
constexpr int kStandardLines[] = {9, 5, 7, 10};
constexpr int kAltLines[] = {9, 7, 5, 15};

// ---- the keyboard: the fuzzed keys, then "x" for ever ---------------------

std::string Keys;
size_t KeyAt = 0;

struct Pieces {
    std::optional<std::string_view> machine, settings, keys, wave;
};

Pieces Split(std::string_view in) {
    Pieces p;
    std::optional<std::string_view>* order[] = {&p.machine, &p.settings, &p.keys, &p.wave};
    for (int i = 0; i < 4; ++i) {
        const size_t end = i < 3 ? in.find(kPieceEnd) : std::string_view::npos;
        if (end == std::string_view::npos) {
            *order[i] = in;  // the last piece given runs to the end
            return p;
        }
        *order[i] = in.substr(0, end);
        in.remove_prefix(end + sizeof kPieceEnd - 1);
    }
    return p;
}

// ---- stdout of one run, kept in memory ------------------------------------

class CapturedStdout {
public:
    CapturedStdout() {
        std::fflush(stdout);
        saved_ = dup(STDOUT_FILENO);
        const int console = fd();
        if (saved_ < 0 || dup2(console, STDOUT_FILENO) < 0) std::abort();
        close(console);
    }
    ~CapturedStdout() { end(); }
    std::string end() {
        if (saved_ >= 0) {
            std::fflush(stdout);
            dup2(saved_, STDOUT_FILENO);
            close(saved_);
            saved_ = -1;
        }
        return Console().contents();
    }
    static fuzz::ScratchFile& Console() {
        static fuzz::ScratchFile file;
        return file;
    }

private:
    static int fd() {
        Console().clear();
        const int f = open(Console().path().c_str(), O_WRONLY | O_CLOEXEC);
        if (f < 0) std::abort();
        return f;
    }
    int saved_ = -1;
};

// ---- what the console must say ---------------------------------------------

// Reads the console text from the front; each step takes an expected text
// or tells which of several it is.
class ConsoleReader {
public:
    explicit ConsoleReader(std::string text) : text_(std::move(text)) {}
    void expect(const std::string& wanted, const char* what) {
        FUZZ_CHECK(text_.compare(at_, wanted.size(), wanted) == 0,
                   std::string(what) + ": wanted \"" + Escaped(wanted) + "\" at " + std::to_string(at_) + ", found \"" +
                       Escaped(text_.substr(at_, wanted.size() + 40)) + "\"\nthe whole text:\n" + Escaped(text_));
        at_ += wanted.size();
    }
    bool next_is(const std::string& candidate) const { return text_.compare(at_, candidate.size(), candidate) == 0; }
    void expect_end() {
        FUZZ_CHECK(at_ == text_.size(), "nothing after the last line: \"" + Escaped(text_.substr(at_)) + "\"");
    }

    static std::string Escaped(const std::string& s) {
        std::string out;
        for (unsigned char c : s) {
            if (c == '\n') out += "\\n\n";
            else if (c == '\t') out += "\\t";
            else if (c < 0x20 || c >= 0x7F) {
                char hex[8];
                std::snprintf(hex, sizeof hex, "\\x%02x", c);
                out += hex;
            } else out += static_cast<char>(c);
        }
        return out;
    }

private:
    std::string text_;
    size_t at_ = 0;
};

std::string Format(const char* format, unsigned value) {
    char text[64];
    std::snprintf(text, sizeof text, format, value);
    return text;
}

std::string FormatSigned(const char* format, int value) {
    char text[64];
    std::snprintf(text, sizeof text, format, value);
    return text;
}

uint32_t Le(std::string_view bytes, size_t at, int width) {
    uint32_t value = 0;
    for (int i = width - 1; i >= 0; --i)
        value = value << 8 | (at + i < bytes.size() ? static_cast<uint8_t>(bytes[at + i]) : 0u);
    return value;
}

bool Contains(const int* lines, int line) {
    for (int i = 0; i < 4; ++i)
        if (lines[i] == line) return true;
    return false;
}

// The process's open descriptors: a run leaves none behind.
size_t OpenDescriptors() {
    size_t count = 0;
    if (DIR* fds = opendir("/proc/self/fd")) {
        while (readdir(fds) != nullptr) ++count;
        closedir(fds);
    }
    return count;
}

// Everything the run is told, as the harness sets it up.
struct Run {
    sim::MachineConfig machine;
    std::optional<std::string> settings;
    std::string keys;
    std::optional<std::string> wave;
};

// What the rules say of how far the run gets, and where the hardware
// decides (a probe at ports the machine does not answer the way a board
// does, an interrupt line the board is not on), that either way is allowed.
struct Expectation {
    fuzz::DetectionModel detection;
    bool ownPorts = false;     // the settings name the machine's own ports, or the probe never runs
    bool surelyFound = false;  // the settings name the machine's own ports, the codec is up
    bool surelyPlays = false;  // and its own interrupt line and DMA channel
};

// The lines that the BIOS's handler masked, as the report's findings name
// them: a real AT masks a line whose interrupt finds nobody to serve it, so a
// board that interrupts on a line that its settings do not name ends masked.
uint16_t BiosMaskedLines(const std::string& reportPath) {
    uint16_t lines = 0;
    for (const std::string& finding : tvtest::ReadFindings(reportPath)) {
        int irq = -1;
        if (std::sscanf(finding.c_str(), "%*s unexpected_irq IRQ %d", &irq) == 1 && irq >= 0 && irq < 16)
            lines = static_cast<uint16_t>(lines | 1u << irq);
    }
    return lines;
}

// A PIC's mask line ("pic.slave.imr 9d 9f") whose change is those lines alone.
bool OnlyBiosMasked(const std::string& line, uint16_t biosMasked) {
    unsigned initial = 0, final_value = 0;
    char pic[16] = {};
    if (std::sscanf(line.c_str(), "pic.%15[a-z].imr %x %x", pic, &initial, &final_value) != 3) return false;
    const unsigned lines = std::strcmp(pic, "slave") == 0 ? biosMasked >> 8 : biosMasked & 0xFFu;
    const unsigned changed = initial ^ final_value;
    return changed != 0 && (changed & ~lines) == 0 && (final_value & changed) == changed;
}

Expectation Expect(const Run& run) {
    Expectation e;
    const fuzz::SettingsModel settings(run.settings ? *run.settings : std::string_view());
    if (run.settings) e.detection = fuzz::ModelDetection(settings);
    const fuzz::DetectionModel& d = e.detection;
    const sim::MachineConfig& m = run.machine;
    e.ownPorts = !d.probes() || (d.basePort == m.board_port && d.wavePort == m.codec_port);
    e.surelyFound = d.probes() && e.ownPorts && m.codec_init_time <= kInitBeforeProbe;
    const bool altFamily = m.family == sim::BoardFamily::alt;
    e.surelyPlays = e.surelyFound && d.altTable == altFamily && d.waveIrq == m.wave_irq && d.dmaChannel == m.dma &&
                    Contains(altFamily ? kAltLines : kStandardLines, d.waveIrq);
    return e;
}

void CheckOutput(const std::string& wave, const std::string& path, int plays) {
    const uint32_t rate = Le(wave, 24, 4);
    const uint32_t channels = Le(wave, 22, 2);
    const uint32_t bits = Le(wave, 34, 2);
    const bool stereo = channels >= 2, sixteen = bits >= 16;
    tvtest::WaveContents out = tvtest::ReadWave(path);
    FUZZ_CHECK(out.ok, "the output is a .WAV file");
    FUZZ_CHECK(out.rate == (rate & 0xFFFF) && out.channels == (stereo ? 2 : 1) && out.bits == (sixteen ? 16 : 8),
               "the codec plays the header's format: " + std::to_string(out.rate) + " Hz, " +
                   std::to_string(out.channels) + " channels, " + std::to_string(out.bits) + " bits");
    const std::string data = wave.size() > kHeaderBytes ? wave.substr(kHeaderBytes) : std::string();
    const std::string fault = tvtest::CheckPlays(out.data, sixteen ? 0x00 : 0x80, data, plays);
    FUZZ_CHECK(fault.empty(), "each play's data once, between silence: " + fault);
}

// The console, from the banner to the last line, against the rules; the
// exit status with it. Returns how the key loop ended: the plays made, or
// -1 when the run never got to them or a play found no interrupt.
int CheckConsole(const Run& run, const Expectation& e, const std::string& text, int status) {
    ConsoleReader c(text);
    const fuzz::DetectionModel& d = e.detection;
    c.expect("\nTonevale Digital Audio Driver, DOS Real-Mode Version 3.50\n\nDetecting Tonevale ...\n", "banner");
    const std::string notFound = "\t\aTonevale Board Not Found\n\n";
    if (!d.probes() || (!e.surelyFound && c.next_is(notFound))) {
        c.expect(notFound, "the board is not found");
        c.expect_end();
        FUZZ_CHECK(status == 255, "not found: status 255, not " + std::to_string(status));
        return -1;
    }
    c.expect("\tTonevale Hardware Settings:\n" + Format("\t\tBase/MIDI Port  %03xh\n", d.basePort) +
                 FormatSigned("\t\tMIDI IRQ        %d\n", d.midiIrq) +
                 Format("\t\tWave Port       %03xh\n", d.wavePort) +
                 FormatSigned("\t\tWave IRQ        %d\n", d.waveIrq) +
                 FormatSigned("\t\tDMA Channel     %d\n\n", d.dmaChannel),
             "the settings as the file gives them");
    // Found, the board opens: nothing in the open can fail.
    c.expect("Opening Tonevale Driver ...\n", "open");
    c.expect(std::string("Opening \"") + kWaveName + "\" ...\n", "the file's name");
    const std::string close = "Closing Tonevale Driver ...\n";
    int plays = -1;
    if (!run.wave) {
        c.expect(std::string("\t\aInput File \"") + kWaveName + "\" Not Found\n\n", "no file");
    } else {
        const std::string& w = *run.wave;
        c.expect("Reading .WAV File Header ...\n", "header");
        if (Le(w, 20, 2) != 1) {
            c.expect("\t\a.WAV Format Not Supported\n\n", "format tag");
        } else {
            const uint32_t rate = Le(w, 24, 4);
            c.expect(std::string("\tAudio Format: ") + (Le(w, 22, 2) >= 2 ? "stereo" : "mono") + ", " +
                         (Le(w, 34, 2) >= 16 ? "16-bit" : "8-bit") + ", " + std::to_string(rate) + " Hz\n\n" +
                         "Starting Digital Audio DMA ...\n",
                     "format line");
            bool known = false;
            for (uint32_t r : kRates) known = known || r == (rate & 0xFFFF);
            if (!known) {
                c.expect("\t\aSample Rate Not Supported\n\n", "a rate of none of the fourteen");
            } else {
                plays = 0;
                const std::string prompt = "\tPress any key to Play the .WAV file, 'x' to exit ...\n";
                const std::string noInterrupt = "\t\aNo Wave Interrupt From Tonevale Board\n\n";
                for (size_t k = 0;; ++k) {
                    c.expect(prompt, "prompt");
                    const char key = k < run.keys.size() ? run.keys[k] : 'x';
                    if (key == 'x' || key == 'X') break;
                    if (!e.surelyPlays && c.next_is(noInterrupt)) {
                        c.expect(noInterrupt, "no interrupt");
                        plays = -1;
                        break;
                    }
                    ++plays;
                }
                c.expect("\nStopping Digital Audio DMA ...\n", "stop");
            }
        }
    }
    c.expect(close, "close");
    c.expect_end();
    FUZZ_CHECK(status == 0, "after the open: status 0, not " + std::to_string(status));
    return plays;
}

}  // namespace

// The keyboard of the run: the fuzzed keys, then "x", as at the end of a
// non-interactive input. No break is ever asked for.
int ReadKeyNoEcho() { return KeyAt < Keys.size() ? static_cast<unsigned char>(Keys[KeyAt++]) : 'x'; }

bool BreakRequested() { return false; }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const Pieces pieces = Split(std::string_view(reinterpret_cast<const char*>(data), size));
    static fuzz::ScratchFile output, report;
    Run run;
    run.machine = sim::builtin_machine();
    if (pieces.machine) {
        std::string error;
        if (!sim::parse_machine_file(*pieces.machine, kMachineName, run.machine, error))
            return 0;  // faults of the machine file are the machine file harness's
    }
    // The host's files stay out of reach whatever the file says; the clock
    // is virtual, so a run is short and the same every time.
    run.machine.clock = sim::ClockKind::virtual_time;
    run.machine.output = "wav:" + output.path();
    run.machine.report = report.path();
    run.machine.trace.clear();
    run.machine.input = "silence";
    if (pieces.settings) run.settings = std::string(*pieces.settings);
    if (pieces.keys) run.keys = std::string(pieces.keys->substr(0, kMaxKeys));
    if (pieces.wave) run.wave = std::string(*pieces.wave);

    fuzz::ClearMemoryFiles();
    setenv("TONEVALE", kDirectory, 1);
    if (run.settings) fuzz::SetMemoryFile(kSettingsPath, *run.settings);
    if (run.wave) fuzz::SetMemoryFile(kWaveName, *run.wave);
    Keys = run.keys;
    KeyAt = 0;
    ResetDriverState();
    output.clear();
    report.clear();

    char program[] = "tvplay";
    char name[sizeof kWaveName];
    std::memcpy(name, kWaveName, sizeof kWaveName);
    char* argv[] = {program, name, nullptr};
    // As main() makes sure before the start: no file written is one read.
    std::string refused;
    const hw::RunInputs inputs = hw::InputsOf(2, argv, pieces.machine ? kMachineName : nullptr, DEFAULT_WAVE_NAME);
    FUZZ_CHECK(hw::CheckFileRoles(run.machine, inputs, refused), "the harness's own files pass: " + refused);
    CapturedStdout::Console();  // the harness's own file, open from the first run on
    const size_t descriptorsBefore = OpenDescriptors();
    int status;
    std::string console;
    {
        CapturedStdout captured;
        status = hw::RunOnMachine(run.machine, 2, argv);
        console = captured.end();
    }
    FUZZ_CHECK(OpenDescriptors() == descriptorsBefore, "a run closes every file it opened");
    if (status == hw::STATUS_MACHINE_FAULT) {
        // A DMA buffer that does not fit where the machine file puts it.
        FUZZ_CHECK(console.empty(), "a machine that cannot come up runs nothing");
        return 0;
    }
    const Expectation e = Expect(run);
    const int plays = CheckConsole(run, e, console, status);
    // A board jumpered to another DMA channel than the settings say still
    // interrupts, but its halves hold no data: the output is only told
    // where the settings match the board.
    if (plays >= 0 && e.surelyPlays) CheckOutput(*run.wave, output.path(), plays);
    const std::optional<tvtest::Report> r = tvtest::ReadReport(report.path());
    FUZZ_CHECK(r.has_value(), "a report");
    // Settings that name ports of other chips have the driver write there,
    // as it would on DOS: what it saves and restores is its own board's.
    if (!e.ownPorts) return 0;
    const uint16_t bios_masked = BiosMaskedLines(report.path());
    std::vector<std::string> left = tvtest::UnrestoredLines(*r, e.detection.dmaChannel);
    std::erase_if(left, [&](const std::string& line) { return OnlyBiosMasked(line, bios_masked); });
    std::string lines;
    for (const std::string& line : left) lines += "\n  " + line;
    FUZZ_CHECK(left.empty(), "the machine as found:" + lines);
    return 0;
}
