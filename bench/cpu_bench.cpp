// The benchmarks that run inside one process, a check that reads what a run
// of tvplay left behind, and the measure of a command that bench/figures.sh
// times its runs with.
//
//   tvbench [seconds]              same as "tvbench realtime"
//   tvbench realtime [seconds]     48000 Hz 16-bit stereo in real time through
//                                  the driver with null output, the streaming
//                                  wait with HLT against the same wait
//                                  busy-polling: process CPU seconds per
//                                  second of audio, and the wake-ups per
//                                  second of every thread, the main line's
//                                  and the others'
//   tvbench checker [seconds]      the same play under the virtual clock with
//                                  the protocol checker off and on: host CPU
//                                  seconds per second of audio, and the ratio
//   tvbench lateness TRACE         how late each wave interrupt of a real-time
//                                  run's trace came against the codec's ideal
//                                  grid: p50, p99 and the worst, in ms
//   tvbench measure [--output FILE] CMD... [| CMD...]...
//                                  runs a command or a pipeline and prints
//                                  each process's CPU seconds and wake-ups,
//                                  all its threads counted (bench/measure.h)
#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "audio/backends.h"
#include "bench/measure.h"
#include "driver/tonevale.h"
#include "hw/host/sim_binding.h"
#include "hw/hw.h"
#include "sim/machine.h"
#include "tools/command_line.h"

namespace {

double cpu_seconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Times this process's threads have blocked and been woken again, as the
// kernel counts them: the main line's, and all the others' (with null output
// the machine's device thread alone).
struct Wakeups {
    long main = 0;
    long others = 0;
};

Wakeups thread_wakeups() {
    Wakeups total;
    const std::string self = std::to_string(getpid());
    DIR* dir = opendir("/proc/self/task");
    if (!dir) return total;
    while (dirent* entry = readdir(dir)) {
        if (entry->d_name[0] == '.') continue;
        std::ifstream status(std::string("/proc/self/task/") + entry->d_name + "/status");
        std::string line;
        constexpr std::string_view key = "voluntary_ctxt_switches:";
        while (std::getline(status, line)) {
            if (line.rfind(key, 0) != 0) continue;
            (self == entry->d_name ? total.main : total.others) += std::atol(line.c_str() + key.size());
        }
    }
    closedir(dir);
    return total;
}

// CPU time the threads other than this one have had, from the scheduler's count.
double other_threads_cpu() {
    double total = 0;
    const std::string self = std::to_string(getpid());
    DIR* dir = opendir("/proc/self/task");
    if (!dir) return -1;
    while (dirent* entry = readdir(dir)) {
        if (entry->d_name[0] == '.' || self == entry->d_name) continue;
        std::ifstream stat(std::string("/proc/self/task/") + entry->d_name + "/schedstat");
        double ns = 0;
        stat >> ns;
        total += ns / 1e9;
    }
    closedir(dir);
    return total;
}

[[noreturn]] void die(const std::string& text) {
    std::fprintf(stderr, "tvbench: %s\n", text.c_str());
    std::exit(1);
}

std::unique_ptr<sim::Machine> bind(sim::MachineConfig config) {
    std::string error;
    audio::Services audio;
    if (!audio::open_services(config.output, config.clock == sim::ClockKind::realtime, config.input, "tvbench", audio,
                              error))
        die(error);
    auto machine = sim::Machine::create(config, std::move(audio), error);
    if (!machine || !hw::BindMachine(machine.get(), error)) die(error);
    return machine;
}

void unbind(std::unique_ptr<sim::Machine> machine) {
    std::string error;
    machine->shutdown(error);
    hw::BindMachine(nullptr, error);
}

struct RealtimeResult {
    double cpu_per_audio_second;
    double device_cpu_per_audio_second;
    double main_wakeups_per_second;
    double other_wakeups_per_second;
    long halves;
};

// The player's wait: the take with interrupts disabled, then STI and HLT as
// one step; or the same take in a busy loop.
RealtimeResult play(bool halt_between_polls, double seconds) {
    sim::MachineConfig config;
    config.clock = sim::ClockKind::realtime;
    config.output = "null";
    auto machine = bind(config);
    if (OpenDriver() != 0 || StartDigitalAudio(48000, 1, 1, 0) != 0) die("the driver did not start (is TONEVALE set?)");
    const auto wall_start = std::chrono::steady_clock::now();
    const double cpu_start = cpu_seconds();
    const Wakeups wakeups_start = thread_wakeups();
    const double device_cpu_start = other_threads_cpu();
    long halves = 0;
    while (std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_start).count() < seconds) {
        DisableInterrupts();
        uint8_t* half = TakeFreeBuffer();
        if (!half) {
            if (halt_between_polls) EnableInterruptsAndWait();
            else EnableInterrupts();
            continue;
        }
        EnableInterrupts();
        std::memset(half, 0x11, HALF_BLOCK_BYTES);
        ++halves;
    }
    const double cpu = cpu_seconds() - cpu_start;
    const Wakeups wakeups_end = thread_wakeups();
    const double device_cpu = other_threads_cpu() - device_cpu_start;
    const double audio = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_start).count();
    StopDigitalAudio();
    CloseDriver();
    unbind(std::move(machine));
    return RealtimeResult{cpu / audio, device_cpu / audio,
                          static_cast<double>(wakeups_end.main - wakeups_start.main) / audio,
                          static_cast<double>(wakeups_end.others - wakeups_start.others) / audio, halves};
}

int realtime(double seconds) {
    const RealtimeResult hlt = play(true, seconds);
    const RealtimeResult busy = play(false, seconds);
    std::printf("48000 Hz 16-bit stereo, %.1f s per mode, null output\n", seconds);
    for (const auto& [name, r] : {std::pair{"HLT wait: ", hlt}, std::pair{"busy poll:", busy}})
        std::printf(
            "  %s  %.4f CPU s per audio s (device thread %.4f), %.0f wake-ups per s (main %.0f + others %.0f; "
            "%ld halves)\n",
            name, r.cpu_per_audio_second, r.device_cpu_per_audio_second,
            r.main_wakeups_per_second + r.other_wakeups_per_second, r.main_wakeups_per_second,
            r.other_wakeups_per_second, r.halves);
    std::printf("  busy / HLT: %.1f\n", busy.cpu_per_audio_second / hlt.cpu_per_audio_second);
    return 0;
}

// ---- the protocol checker's cost -------------------------------------------------

// Simulated seconds of the player's wait and fill under the virtual clock,
// where nothing but the host's work takes time: what the checker adds (the
// shadow of the DMA storage, the judgement of every store) shows whole.
double virtual_play(sim::CheckMode check, double seconds, uint64_t& findings) {
    sim::MachineConfig config;
    config.output = "null";
    config.check = check;
    auto machine = bind(config);
    if (OpenDriver() != 0 || StartDigitalAudio(48000, 1, 1, 0) != 0) die("the driver did not start (is TONEVALE set?)");
    const double cpu_start = cpu_seconds();
    const auto end = static_cast<sim::Nanos>(seconds * 1e9) + machine->now();
    while (machine->now() < end) {
        DisableInterrupts();
        uint8_t* half = TakeFreeBuffer();
        if (!half) {
            EnableInterruptsAndWait();
            continue;
        }
        EnableInterrupts();
        std::memset(half, 0x11, HALF_BLOCK_BYTES);
    }
    const double cpu = cpu_seconds() - cpu_start;
    StopDigitalAudio();
    CloseDriver();
    findings = machine->checker().total();
    unbind(std::move(machine));
    return cpu / seconds;
}

int checker(double seconds) {
    uint64_t off_findings = 0, on_findings = 0;
    const double off = virtual_play(sim::CheckMode::off, seconds, off_findings);
    const double on = virtual_play(sim::CheckMode::report, seconds, on_findings);
    std::printf("48000 Hz 16-bit stereo, %.1f simulated s per mode, virtual clock, null output\n", seconds);
    std::printf("  Check=off:     %.5f CPU s per audio s\n", off);
    std::printf("  Check=report:  %.5f CPU s per audio s (%" PRIu64 " findings)\n", on, on_findings);
    std::printf("  report / off:  %.2f\n", on / off);
    return 0;
}

// ---- a real-time run's trace ---------------------------------------------------

struct TraceLine {
    int64_t time;
    std::string kind;
    unsigned port;
    unsigned value;
};

bool parse(const std::string& text, TraceLine& line) {
    char kind[8] = {};
    long long t = 0;
    unsigned port = 0, value = 0;
    const int n = std::sscanf(text.c_str(), "%lld %7s %x %x", &t, kind, &port, &value);
    if (n < 2) return false;
    line = TraceLine{t, kind, port, value};
    if (line.kind == "int") line.value = port;  // "int 0f": the vector
    return true;
}

// The codec's sample clock, from the clock and format register it was
// started with: floor(k * divider * 1e9 / crystal) ns after the start.
int64_t frame_ns(unsigned format, int64_t k) {
    static const int64_t dividers[8] = {3072, 1536, 896, 768, 448, 384, 512, 2560};
    const int64_t crystal = (format & 1) ? 16'934'400 : 24'576'000;
    const int64_t divider = dividers[(format >> 1) & 7];
    return static_cast<int64_t>(static_cast<__int128>(k) * divider * 1'000'000'000 / crystal);
}

// The codec's sample clock starts when playback is enabled, or, when the
// clearing of mode change started autocalibration, when that ends 384
// periods later; its clock and count are the last writes of registers 8, 14
// and 15 before it. The trace is read for those writes at the codec's ports.
int lateness(const std::string& path) {
    std::ifstream in(path);
    if (!in) die("cannot read " + path);
    constexpr unsigned kCodec = 0x534;
    constexpr int64_t kCalibrationPeriods = 384;
    std::string text;
    unsigned index = 0x40;
    unsigned regs[32] = {};
    regs[9] = 0x08;
    int64_t calibration_end = -1;
    int64_t start = -1;
    int64_t frames_per_interrupt = 0;
    std::vector<int64_t> late;
    int64_t k = 0;
    while (std::getline(in, text)) {
        TraceLine line;
        if (!parse(text, line)) continue;
        if (line.kind == "out" && line.port == kCodec) {
            if ((index & 0x40) && !(line.value & 0x40) && (regs[9] & 0x08))
                calibration_end = line.time + frame_ns(regs[8], kCalibrationPeriods);
            index = line.value;
        }
        if (line.kind == "out" && line.port == kCodec + 1) {
            regs[index & 0x1F] = line.value;
            if ((index & 0x1F) == 9 && (line.value & 1) && start < 0) {
                start = std::max(line.time, calibration_end);
                frames_per_interrupt = (int64_t{regs[14]} << 8 | regs[15]) + 1;
            }
        }
        if (line.kind == "int" && start >= 0) {
            ++k;
            late.push_back(line.time - (start + frame_ns(regs[8], k * frames_per_interrupt)));
        }
    }
    if (late.empty()) die("no wave interrupt after the start of playback in " + path);
    std::vector<int64_t> sorted = late;
    std::sort(sorted.begin(), sorted.end());
    const auto at = [&](double q) { return sorted[static_cast<size_t>(q * static_cast<double>(sorted.size() - 1))]; };
    std::printf("%zu interrupts: lateness p50 %.3f ms, p99 %.3f ms, worst %.3f ms\n", sorted.size(), at(0.5) / 1e6,
                at(0.99) / 1e6, sorted.back() / 1e6);
    return 0;
}

// The length of a mode's play: the argument at argv[at], else the default.
bool seconds_argument(int argc, char** argv, int at, double fallback, double& out) {
    out = fallback;
    return argc <= at || cli::positive_real(argv[at], out);
}

const cli::Program kProgram = {
    "tvbench",
    "usage: tvbench [realtime] [SECONDS]\n"
    "       tvbench checker [SECONDS]\n"
    "       tvbench lateness TRACE\n"
    "       tvbench measure [--output FILE] CMD [ARGS...] ['|' CMD [ARGS...]]...\n",
    "  realtime   48000 Hz 16-bit stereo in real time, null output, the HLT wait\n"
    "             against busy polling: CPU s and wake-ups per audio s (5 s)\n"
    "  checker    the same under the virtual clock with Check=off and\n"
    "             Check=report: what the protocol checker costs (600 s)\n"
    "  lateness   each wave interrupt of a real-time run's TRACE against the\n"
    "             codec's grid: p50, p99 and worst, in ms\n"
    "  measure    runs the command or pipeline and prints \"wall SECONDS\", then\n"
    "             for each process \"process NAME CPU_SECONDS WAKEUPS POLICY\n"
    "             main=N [THREAD=N]...\", all threads counted, to standard\n"
    "             output or FILE\n",
};

// "measure [--output FILE] CMD...": the report goes to FILE, so that the
// command's own output can go elsewhere.
int measure(int argc, char** argv) {
    int first = 2;
    std::FILE* out = stdout;
    if (argc > first && std::string(argv[first]) == "--output") {
        if (argc == first + 1) return cli::usage_error(kProgram, "--output: no file named");
        out = std::fopen(argv[first + 1], "w");
        if (!out) {
            std::fprintf(stderr, "tvbench: cannot write %s: %s\n", argv[first + 1], std::strerror(errno));
            return 1;
        }
        first += 2;
    }
    if (argc <= first) return cli::usage_error(kProgram, "measure: no command named");
    const int status = bench::measure(argc - first, argv + first, out);
    if (out != stdout && std::fclose(out) != 0) return 1;
    return status;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1)
        if (const int status = cli::help_or_version(kProgram, argv[1]); status >= 0) return status;
    const std::string mode = argc > 1 ? argv[1] : "realtime";
    if (mode == "measure") return measure(argc, argv);
    if (mode == "lateness") {
        if (argc != 3) return cli::usage_error(kProgram, "lateness: one trace file, not " + std::to_string(argc - 2));
        return lateness(argv[2]);
    }
    const bool named = mode == "checker" || mode == "realtime";
    const int at = named ? 2 : 1;
    double seconds = 0;
    if (!seconds_argument(argc, argv, at, mode == "checker" ? 600.0 : 5.0, seconds))
        return cli::usage_error(kProgram, cli::shown(argv[at]) + " is not a mode or a number of seconds above 0");
    if (argc > at + 1) return cli::usage_error(kProgram, "one length, not also " + cli::shown(argv[at + 1]));
    if (!std::getenv("TONEVALE")) setenv("TONEVALE", TVPLAY_SOURCE_DIR "/examples", 1);
    return cli::finish(kProgram, mode == "checker" ? checker(seconds) : realtime(seconds));
}
