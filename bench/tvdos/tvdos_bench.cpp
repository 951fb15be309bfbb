// tvdos's speed, side by side in one run:
//  1. the x86 core under the virtual clock: instructions per second of host
//     time, and how many times faster than the simulated 25 MHz 386 that is;
//  2. a play of the same file by TVPLAY.COM under tvdos and by the host
//     build, both on the virtual clock with null output, alternated, and
//     the ratio of their wall-clock times.
//
//   build/tvdos_bench [rounds, default 5]
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "sim/machine.h"
#include "sim/processor.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

class ExitOnly final : public sim::Processor::Firmware {
public:
    void call(uint8_t vector, sim::Processor& cpu) override {
        if (vector == 0x20) cpu.exit(0);
        else cpu.machine().bios_end_of_interrupt(vector);
    }
};

// A loop of plain register and memory instructions, 150 million of them,
// with the timer's interrupts coming in as they would.
double core_instructions_per_second(uint64_t& executed) {
    sim::MachineConfig config = sim::builtin_machine();
    config.clock = sim::ClockKind::virtual_time;
    config.output = "null";
    std::string error;
    auto machine = sim::Machine::create(config, error, sim::Machine::Runner::x86_core);
    ExitOnly firmware;
    auto cpu = machine ? sim::Processor::create(*machine, firmware, error) : nullptr;
    if (!cpu) {
        std::fprintf(stderr, "tvdos_bench: %s\n", error.c_str());
        std::exit(1);
    }
    // MOV DX, 1000; outer: MOV CX, 50000; inner: ADD AX, [SI]; INC SI; LOOP inner;
    // DEC DX; JNZ outer; INT 20h
    const uint8_t code[] = {0xBA, 0xE8, 0x03, 0xB9, 0x50, 0xC3, 0x03, 0x04, 0x46, 0xE2,
                            0xFB, 0x4A, 0x75, 0xF5, 0xCD, 0x20};
    for (size_t i = 0; i < sizeof code; ++i) cpu->write8(0x1000, static_cast<uint16_t>(0x100 + i), code[i]);
    sim::X86Registers r;
    r.cs = r.ds = r.es = r.ss = 0x1000;
    r.ip = 0x100;
    r.sp = 0xFFFE;
    r.flags = 0x0202;
    cpu->set_registers(r);
    const auto start = Clock::now();
    cpu->run();
    const double wall = seconds_since(start);
    executed = cpu->executed();
    return static_cast<double>(executed) / wall;
}

double run(const std::vector<std::string>& args, const std::string& keys_file) {
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, keys_file.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    const auto start = Clock::now();
    if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) {
        std::fprintf(stderr, "tvdos_bench: cannot run %s\n", argv[0]);
        std::exit(1);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    const double wall = seconds_since(start);
    posix_spawn_file_actions_destroy(&actions);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "tvdos_bench: %s failed\n", argv[0]);
        std::exit(1);
    }
    return wall;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;

    uint64_t executed = 0;
    const double ips = core_instructions_per_second(executed);
    std::printf("x86 core, virtual clock: %.1f million instructions per second (%llu instructions)\n", ips / 1e6,
                static_cast<unsigned long long>(executed));
    std::printf("  %.1f times the simulated 386 (%lld ns an instruction)\n",
                ips * static_cast<double>(sim::Processor::kInstructionTime) / 1e9,
                static_cast<long long>(sim::Processor::kInstructionTime));

    char dir_template[] = "/tmp/tvdos-bench-XXXXXX";
    if (!mkdtemp(dir_template)) return 1;
    const std::string dir = dir_template;
    const std::string keys = dir + "/keys";
    const std::string machine = dir + "/machine.ini";
    std::FILE* f = std::fopen(keys.c_str(), "w");
    std::fputs("ppp", f);
    std::fclose(f);
    f = std::fopen(machine.c_str(), "w");
    std::fputs("Clock=virtual\nOutput=null\n", f);
    std::fclose(f);
    setenv("TONEVALE", TVPLAY_SOURCE_DIR "/examples", 1);
    setenv("TONEVALE_MACHINE", machine.c_str(), 1);
    const std::string wav = TVPLAY_SOURCE_DIR "/examples/tst8s22.wav";

    std::vector<double> host, dos;
    for (int i = 0; i < rounds; ++i) {
        host.push_back(run({TVPLAY_BINARY, wav}, keys));
        dos.push_back(run({TVDOS_BINARY, "--drive", TVPLAY_SOURCE_DIR "/examples", TVPLAY_COM, "tst8s22.wav"}, keys));
    }
    std::printf("three plays of examples/tst8s22.wav, virtual clock, median of %d:\n", rounds);
    std::printf("  host build:          %.3f s\n", median(host));
    std::printf("  TVPLAY.COM on tvdos: %.3f s\n", median(dos));
    std::printf("  tvdos / host:        %.2f\n", median(dos) / median(host));
    unlink(keys.c_str());
    unlink(machine.c_str());
    rmdir(dir.c_str());
    return 0;
}
