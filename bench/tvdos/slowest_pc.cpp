// The slowest PC that keeps up: TVPLAY.COM on tvdos under the virtual
// clock, for each rate and format, at each of CpuSpeed's named PCs and, by
// bisection on the nanoseconds an instruction, at the slowest instruction
// time at which the whole file comes out of the codec as it is, with no
// half filled late (check.late_fill) and no frame missed (check.underrun).
//
//   tvdos_slowest [--formats LIST] [--rates LIST] [--presets-only] [--jobs N]
//                 [--disk-rate BYTES] [--disk-access-time NS]
//
// A run that keeps up at an instruction time is taken to keep up at every
// shorter one, which is what the bisection rests on.
#include <fcntl.h>
#include <sched.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "audio/wav_header.h"
#include "sim/cpu_speed.h"
#include "sim/machine_config.h"
#include "tools/command_line.h"
#include "tools/tvdos/dos_time.h"

extern char** environ;

namespace {

using sim::Nanos;

struct Format {
    const char* name;
    uint16_t bits;
    uint16_t channels;
};
constexpr Format kFormats[] = {{"mono8", 8, 1}, {"stereo8", 8, 2}, {"mono16", 16, 1}, {"stereo16", 16, 2}};
// The codec's fourteen rates, slowest first.
constexpr uint32_t kRates[] = {5512,  6615,  8000,  9600,  11025, 16000, 18900,
                               22050, 27428, 32000, 33075, 37800, 44100, 48000};

// TVPLAY.COM's DMA block is 5512 bytes at every rate.
constexpr uint32_t kHalfBytes = 5512 / 2;
// Six halves and a part: the fills of a whole block twice over, and a last
// half that the file does not fill.
constexpr uint32_t kDataBytes = 6 * kHalfBytes + 700;
// A slow PC takes long to detect the board and calibrate the codec, whose
// waits TVPLAY.COM counts in port accesses: a run has a minute of the
// machine's time for every 180 ns of its instruction time, and one that
// does not end within it does not keep up.
constexpr double kTimeLimitSeconds = 60;
// Slower than a millisecond an instruction nothing is looked for.
constexpr Nanos kSlowestLookedFor = 1'000'000;
// The bisection stops within 1 % (or 1 ns) of the slowest time that keeps up.
constexpr Nanos kPrecisionPercent = 1;

struct Setup {
    std::string tvdos;
    std::string com;
    std::string settings;  // TONEVALE.INI's text
    std::vector<Format> formats;
    std::vector<uint32_t> rates;
    bool bisect = true;
    unsigned jobs = 1;
    uint32_t disk_rate = sim::kDefaultDiskRate;
    Nanos disk_access_time = sim::kDefaultDiskAccessTime;
};

struct Cell {
    Format format;
    uint32_t rate;
    std::string dir;
    std::string data;  // what the file holds after its header
    std::vector<bool> presets;
    Nanos slowest = 0;    // 0: not even at 1 ns
    bool failed = false;  // a run that could not be made
};

bool write_file(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return static_cast<bool>(out);
}

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

uint8_t silence_of(const Format& f) { return f.bits == 16 ? 0 : 0x80; }

// A tone in every channel, no sample of which is the silence, so that a
// half played twice or a lost one shows in the output.
std::string tone() {
    std::string data(kDataBytes, '\0');
    for (uint32_t i = 0; i < kDataBytes; ++i) data[i] = static_cast<char>(0x01 + (i * 7) % 0x7E + (i & 0x80));
    return data;
}

std::string wave_file(const Format& f, uint32_t rate, const std::string& data) {
    audio::WavHeader h;
    h.channels = f.channels;
    h.rate = rate;
    h.bits = f.bits;
    h.data_bytes = static_cast<uint32_t>(data.size());
    const auto header = audio::encode_wav_header(h);
    return std::string(header.begin(), header.end()) + data;
}

// The data, whole and once, with nothing but silence around it.
bool came_out_whole(const std::string& wav, const std::string& data, uint8_t silence) {
    if (wav.size() < audio::kWavHeaderBytes) return false;
    const std::string out = wav.substr(audio::kWavHeaderBytes);
    const size_t at = out.find(data);
    if (at == std::string::npos) return false;
    const auto quiet = [&](size_t from, size_t to) {
        return std::all_of(out.begin() + static_cast<std::ptrdiff_t>(from),
                           out.begin() + static_cast<std::ptrdiff_t>(to),
                           [&](char c) { return static_cast<uint8_t>(c) == silence; });
    };
    return quiet(0, at) && quiet(at + data.size(), out.size());
}

// A count of the report's "check.RULE INITIAL FINAL" line; -1 when missing.
long report_count(const std::string& report, const std::string& rule) {
    std::istringstream lines(report);
    std::string name, initial, final_value;
    while (lines >> name >> initial >> final_value)
        if (name == "check." + rule) return std::strtol(final_value.c_str(), nullptr, 16);
    return -1;
}

int run_tvdos(const Setup& s, const Cell& c, Nanos ns, const std::string& machine, const std::string& keys) {
    const double limit = kTimeLimitSeconds * std::max(1.0, static_cast<double>(ns) / sim::kDefaultInstructionTime);
    std::vector<std::string> args = {s.tvdos, "--drive", c.dir, "--time-limit", std::to_string(limit),
                                     s.com,   "play.wav"};
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_text = {"TONEVALE=" + c.dir, "TONEVALE_MACHINE=" + machine};
    std::vector<char*> env;
    for (std::string& e : env_text) env.push_back(e.data());
    for (char** e = environ; *e; ++e)
        if (std::string_view(*e).rfind("TONEVALE", 0) != 0) env.push_back(*e);
    env.push_back(nullptr);
    posix_spawn_file_actions_t files;
    posix_spawn_file_actions_init(&files);
    posix_spawn_file_actions_addopen(&files, STDIN_FILENO, keys.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&files, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&files, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, s.tvdos.c_str(), &files, nullptr, argv.data(), env.data());
    posix_spawn_file_actions_destroy(&files);
    if (spawned != 0) return -1;
    int status = 0;
    while (waitpid(pid, &status, 0) < 0)
        if (errno != EINTR) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// One play at this instruction time: whether it keeps up.
bool keeps_up(const Setup& s, Cell& c, Nanos ns) {
    const std::string tag = c.dir + "/" + std::to_string(ns);
    const std::string machine = tag + ".ini";
    std::ostringstream lines;
    lines << "Clock=virtual\nOutput=wav:" << tag << ".wav\nReport=" << tag << ".report\nCpuSpeed=" << ns
          << "ns\nDiskRate=" << s.disk_rate << "\nDiskAccessTime=" << s.disk_access_time << "\n";
    if (!write_file(machine, lines.str())) {
        c.failed = true;
        return false;
    }
    const int status = run_tvdos(s, c, ns, machine, c.dir + "/keys");
    if (status < 0) c.failed = true;
    const std::string report = read_file(tag + ".report");
    const bool ok = status == 0 && report_count(report, "late_fill") == 0 && report_count(report, "underrun") == 0 &&
                    came_out_whole(read_file(tag + ".wav"), c.data, silence_of(c.format));
    for (const char* ext : {".ini", ".wav", ".report"}) std::remove((tag + ext).c_str());
    return ok;
}

// The slowest instruction time that keeps up, between one that does (lo)
// and one that does not (hi), found by doubling first when no preset failed.
Nanos bisect(const Setup& s, Cell& c, Nanos lo, Nanos hi) {
    while (hi == 0) {
        const Nanos next = std::min(lo * 2, kSlowestLookedFor);
        if (!keeps_up(s, c, next)) hi = next;
        else if (next == kSlowestLookedFor) return next;
        else lo = next;
    }
    while (hi - lo > std::max<Nanos>(1, lo * kPrecisionPercent / 100)) {
        const Nanos mid = lo + (hi - lo) / 2;
        (keeps_up(s, c, mid) ? lo : hi) = mid;
    }
    return lo;
}

void measure(const Setup& s, Cell& c) {
    const auto presets = sim::cpu_speed_presets();
    Nanos lo = 0, hi = 0;  // the slowest preset that keeps up, the fastest that does not
    for (const sim::CpuSpeedPreset& p : presets) {
        const bool ok = keeps_up(s, c, p.instruction_time);
        c.presets.push_back(ok);
        if (ok && p.instruction_time > lo) lo = p.instruction_time;
        if (!ok && (hi == 0 || p.instruction_time < hi)) hi = p.instruction_time;
    }
    if (!s.bisect) return;
    if (lo == 0) {
        if (!keeps_up(s, c, 1)) return;
        lo = 1;
    }
    c.slowest = bisect(s, c, lo, hi);
}

bool prepare(const Setup& s, Cell& c, const std::string& base) {
    c.dir = base + "/" + c.format.name + "-" + std::to_string(c.rate);
    c.data = tone();
    return mkdir(c.dir.c_str(), 0700) == 0 && write_file(c.dir + "/play.wav", wave_file(c.format, c.rate, c.data)) &&
           write_file(c.dir + "/TONEVALE.INI", s.settings) && write_file(c.dir + "/keys", "p");
}

void measure_all(const Setup& s, std::vector<Cell>& cells) {
    std::atomic<size_t> next{0};
    std::vector<std::thread> workers;
    for (unsigned j = 0; j < std::min<size_t>(s.jobs, cells.size()); ++j)
        workers.emplace_back([&] {
            for (size_t i; (i = next++) < cells.size();) measure(s, cells[i]);
        });
    for (std::thread& w : workers) w.join();
}

void print_model(const Setup& s) {
    std::printf(
        "TVPLAY.COM on tvdos, virtual clock. CPU: every instruction the same time (a REP string\n"
        "instruction one for its start and one an iteration), port accesses an ISA I/O cycle more.\n"
        "DOS: %lld instructions a call, half an instruction a byte through its sector buffer.\n",
        static_cast<long long>(tvdos::DosTime::kCallInstructions));
    if (s.disk_rate == 0) std::printf("Disk: DiskRate=0, DOS takes no time.\n");
    else
        std::printf("Disk: DiskRate=%u bytes a second, DiskAccessTime=%lld ns before each transfer.\n", s.disk_rate,
                    static_cast<long long>(s.disk_access_time));
    std::printf("A cell says whether the whole file comes out once, with no late fill and no underrun.\n\n");
}

void print_table(const Setup& s, const std::vector<Cell>& cells) {
    print_model(s);
    std::printf("| rate | format |");
    for (const sim::CpuSpeedPreset& p : sim::cpu_speed_presets()) std::printf(" %s |", p.name);
    std::printf("%s\n|---:|---|", s.bisect ? " slowest that keeps up |" : "");
    for (size_t i = 0; i < sim::cpu_speed_presets().size(); ++i) std::printf(":---:|");
    std::printf("%s\n", s.bisect ? "---:|" : "");
    for (const Cell& c : cells) {
        std::printf("| %u | %s |", c.rate, c.format.name);
        for (const bool ok : c.presets) std::printf(" %s |", ok ? "yes" : "late");
        if (s.bisect && c.slowest == 0) std::printf(" none |");
        else if (s.bisect)
            std::printf(" %lld ns (%.3g MIPS) |", static_cast<long long>(c.slowest),
                        1e3 / static_cast<double>(c.slowest));
        std::printf("\n");
    }
}

const cli::Program kProgram = {
    "tvdos_slowest",
    "usage: tvdos_slowest [--formats LIST] [--rates LIST] [--presets-only] [--jobs N]\n"
    "                     [--disk-rate BYTES] [--disk-access-time NS]\n",
    "Plays a short .WAV file with TVPLAY.COM on tvdos (both beside this program) under the\n"
    "virtual clock, for each rate and format, at each CpuSpeed preset and, by bisection, at\n"
    "the slowest instruction time that keeps up; prints the table in Markdown.\n"
    "  --formats LIST     of mono8, stereo8, mono16, stereo16 (default: all four)\n"
    "  --rates LIST       of the codec's fourteen rates (default: all of them)\n"
    "  --presets-only     no bisection\n"
    "  --jobs N           plays at once (default: the cores this process may use)\n"
    "  --disk-rate BYTES  DiskRate of the machine (default 522240; 0: DOS takes no time)\n"
    "  --disk-access-time NS  DiskAccessTime of the machine (default 8333333)\n"
    "  --help, --version\n",
};

std::vector<std::string> split(const std::string& list) {
    std::vector<std::string> out;
    std::istringstream in(list);
    for (std::string item; std::getline(in, item, ',');) out.push_back(item);
    return out;
}

std::string take_formats(Setup& s, const std::string& v) {
    s.formats.clear();
    for (const std::string& name : split(v)) {
        const auto f =
            std::find_if(std::begin(kFormats), std::end(kFormats), [&](const Format& k) { return name == k.name; });
        if (f == std::end(kFormats)) return cli::shown(name) + " is not mono8, stereo8, mono16 or stereo16";
        s.formats.push_back(*f);
    }
    return s.formats.empty() ? "no format named" : "";
}

std::string take_rates(Setup& s, const std::string& v) {
    s.rates.clear();
    for (const std::string& text : split(v)) {
        unsigned long long rate = 0;
        if (!cli::whole_number(text, 10, 1, 65535, rate) ||
            std::find(std::begin(kRates), std::end(kRates), rate) == std::end(kRates))
            return cli::shown(text) + " is not one of the codec's fourteen rates";
        s.rates.push_back(static_cast<uint32_t>(rate));
    }
    return s.rates.empty() ? "no rate named" : "";
}

std::string take_number(const std::string& v, unsigned long long low, unsigned long long high,
                        unsigned long long& out) {
    if (!cli::whole_number(v, 10, low, high, out))
        return cli::shown(v) + " is not a whole number from " + std::to_string(low) + " to " + std::to_string(high);
    return {};
}

unsigned usable_cores() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
    return static_cast<unsigned>(std::max(1, CPU_COUNT(&set)));
}

std::string beside(const char* argv0, const std::string& name) {
    const std::string self(argv0);
    const size_t slash = self.rfind('/');
    return (slash == std::string::npos ? std::string(".") : self.substr(0, slash)) + "/" + name;
}

int parse(int argc, char** argv, Setup& s) {
    unsigned long long number = 0;
    const cli::Option table[] = {
        {"--formats", [&](const std::string& v) { return take_formats(s, v); }},
        {"--rates", [&](const std::string& v) { return take_rates(s, v); }},
        {"--presets-only",
         [&](const std::string&) {
             s.bisect = false;
             return std::string();
         },
         false},
        {"--jobs",
         [&](const std::string& v) {
             std::string e = take_number(v, 1, 256, number);
             s.jobs = static_cast<unsigned>(number);
             return e;
         }},
        {"--disk-rate",
         [&](const std::string& v) {
             std::string e = take_number(v, 0, sim::kMaxDiskRate, number);
             s.disk_rate = static_cast<uint32_t>(number);
             return e;
         }},
        {"--disk-access-time",
         [&](const std::string& v) {
             std::string e = take_number(v, 0, sim::kMaxDiskAccessTime, number);
             s.disk_access_time = static_cast<Nanos>(number);
             return e;
         }},
    };
    const cli::Parsed parsed = cli::parse(kProgram, argc, argv, 1, table);
    if (parsed.exit >= 0) return parsed.exit;
    if (!parsed.operands.empty())
        return cli::usage_error(kProgram, "no operands, not " + cli::shown(parsed.operands[0]));
    return -1;
}

}  // namespace

int main(int argc, char** argv) {
    Setup s;
    s.formats.assign(std::begin(kFormats), std::end(kFormats));
    s.rates.assign(std::begin(kRates), std::end(kRates));
    s.jobs = usable_cores();
    if (const int status = parse(argc, argv, s); status >= 0) return status;
    s.tvdos = beside(argv[0], "tvdos");
    s.com = beside(argv[0], "TVPLAY.COM");
    s.settings = read_file(TVPLAY_SOURCE_DIR "/examples/TONEVALE.INI");
    if (access(s.tvdos.c_str(), X_OK) != 0 || access(s.com.c_str(), R_OK) != 0 || s.settings.empty()) {
        std::fprintf(stderr, "tvdos_slowest: needs tvdos and TVPLAY.COM beside it, and examples/TONEVALE.INI\n");
        return 1;
    }
    char base[] = "/tmp/tvdos-slowest.XXXXXX";
    if (!mkdtemp(base)) {
        std::fprintf(stderr, "tvdos_slowest: cannot make a directory in /tmp\n");
        return 1;
    }
    std::vector<Cell> cells;
    bool prepared = true;
    for (const uint32_t rate : s.rates)
        for (const Format& f : s.formats) {
            cells.push_back(Cell{f, rate, {}, {}, {}});
            prepared = prepare(s, cells.back(), base) && prepared;
        }
    if (prepared) measure_all(s, cells);
    const bool failed = !prepared || std::any_of(cells.begin(), cells.end(), [](const Cell& c) { return c.failed; });
    if (!failed) print_table(s, cells);
    for (const Cell& c : cells) {
        for (const char* name : {"/play.wav", "/TONEVALE.INI", "/keys"}) std::remove((c.dir + name).c_str());
        rmdir(c.dir.c_str());
    }
    rmdir(base);
    if (failed) std::fprintf(stderr, "tvdos_slowest: a play could not be made (files in /tmp, or tvdos)\n");
    return cli::finish(kProgram, failed ? 1 : 0);
}
