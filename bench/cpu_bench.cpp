// CPU cost of playing in real time: the streaming wait with HLT against the
// same wait busy-polling, measured side by side in one run.
//
//   build/tvbench [seconds per mode, default 5]
//
// Plays 48000 Hz 16-bit stereo through the driver on a real-time machine with
// null output, refilling every half as the player does, and reports process
// CPU seconds (main line and device thread together) per second of audio.
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "driver/tonevale.h"
#include "hw/hw.h"
#include "hw/host/sim_binding.h"
#include "sim/machine.h"

namespace {

double cpu_seconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

struct Result {
    double cpu_per_audio_second;
    long halves;
};

Result play(bool halt_between_polls, double seconds) {
    sim::MachineConfig config;
    config.clock = sim::ClockKind::realtime;
    config.output = "null";
    std::string error;
    auto machine = sim::Machine::create(config, error);
    if (!machine || !hw::BindMachine(machine.get(), error)) {
        std::fprintf(stderr, "tvbench: %s\n", error.c_str());
        std::exit(1);
    }
    if (OpenDriver() != 0 || StartDigitalAudio(48000, 1, 1, 0) != 0) {
        std::fprintf(stderr, "tvbench: the driver did not start (is TONEVALE set?)\n");
        std::exit(1);
    }
    const auto wall_start = std::chrono::steady_clock::now();
    const double cpu_start = cpu_seconds();
    long halves = 0;
    while (std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_start).count() < seconds) {
        uint8_t* half = TakeFreeBuffer();
        if (!half) {
            if (halt_between_polls) WaitForInterrupt();
            continue;
        }
        std::memset(half, 0x11, HALF_BLOCK_BYTES);
        ++halves;
    }
    const double cpu = cpu_seconds() - cpu_start;
    const double audio = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_start).count();
    StopDigitalAudio();
    CloseDriver();
    machine->shutdown(error);
    hw::BindMachine(nullptr, error);
    return Result{cpu / audio, halves};
}

}  // namespace

int main(int argc, char** argv) {
    const double seconds = argc > 1 ? std::atof(argv[1]) : 5.0;
    if (!std::getenv("TONEVALE")) setenv("TONEVALE", TVPLAY_SOURCE_DIR "/examples", 1);
    const Result hlt = play(true, seconds);
    const Result busy = play(false, seconds);
    std::printf("48000 Hz 16-bit stereo, %.1f s per mode, null output\n", seconds);
    std::printf("  HLT wait:   %.4f CPU s per audio s (%ld halves)\n", hlt.cpu_per_audio_second, hlt.halves);
    std::printf("  busy poll:  %.4f CPU s per audio s (%ld halves)\n", busy.cpu_per_audio_second, busy.halves);
    std::printf("  busy / HLT: %.1f\n", busy.cpu_per_audio_second / hlt.cpu_per_audio_second);
    return 0;
}
