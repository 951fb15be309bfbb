// tvdos's x86 core on compute-bound code: a loop of simple instructions that
// load, store and use the stack, as compiled real-mode code does, with the
// timer's interrupts coming in as they would.
//
//   tvdos_bench [MILLIONS]         runs the loop (200 million instructions
//                                  unless told) on the core in this process,
//                                  under the virtual clock: instructions per
//                                  second of host time, and how many times
//                                  the simulated 25 MHz 386 that is
//   tvdos_bench com FILE [MILLIONS]
//                                  writes the same loop as a DOS .COM program
//                                  (1000 million instructions unless told),
//                                  which bench/figures.sh runs under tvdos
//                                  and DOSBox
#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "audio/backends.h"
#include "sim/machine.h"
#include "sim/processor.h"
#include "tools/command_line.h"

namespace {

using Clock = std::chrono::steady_clock;

// The loop's data lies 64 KB above the program, so that no store reaches a
// page that holds code; the stack is the .COM's own, at the top of its
// segment. Each pass of the inner loop is 8 instructions: a load, an add,
// a push and a pop, a store, two increments and LOOP.
//
//   MOV AX, CS; ADD AX, 1000h; MOV DS, AX; XOR SI, SI; XOR DI, DI
//   MOV DX, outer
//   outer: MOV CX, 50000
//   inner: MOV AL, [SI]; ADD AL, BL; PUSH AX; POP BX; MOV [DI], AL
//          INC SI; INC DI; LOOP inner
//   DEC DX; JNZ outer
//   PUSH CS; POP DS; INT 20h
constexpr std::array<uint8_t, 36> kLoop = {
    0x8C, 0xC8, 0x05, 0x00, 0x10, 0x8E, 0xD8, 0x31, 0xF6, 0x31, 0xFF, 0xBA, 0x00, 0x00, 0xB9, 0x50, 0xC3, 0x8A,
    0x04, 0x00, 0xD8, 0x50, 0x5B, 0x88, 0x05, 0x46, 0x47, 0xE2, 0xF4, 0x4A, 0x75, 0xEE, 0x0E, 0x1F, 0xCD, 0x20,
};
constexpr size_t kOuterCountAt = 12;  // MOV DX's immediate
constexpr uint64_t kInnerPasses = 50000;
constexpr uint64_t kInnerInstructions = 8;
constexpr uint64_t kOuterInstructions = kInnerPasses * kInnerInstructions + 3;  // and MOV CX, DEC DX, JNZ
constexpr uint64_t kMaxOuter = 0xFFFF;
constexpr double kMaxMillions = static_cast<double>(kMaxOuter * kOuterInstructions) / 1e6;

// The loop with as many outer passes as come nearest to millions * 10^6
// instructions.
std::array<uint8_t, kLoop.size()> loop_of(double millions) {
    const double passes = std::round(millions * 1e6 / static_cast<double>(kOuterInstructions));
    const auto outer = static_cast<uint16_t>(std::clamp(passes, 1.0, static_cast<double>(kMaxOuter)));
    std::array<uint8_t, kLoop.size()> code = kLoop;
    code[kOuterCountAt] = static_cast<uint8_t>(outer & 0xFF);
    code[kOuterCountAt + 1] = static_cast<uint8_t>(outer >> 8);
    return code;
}

class ExitOnly final : public sim::Processor::Firmware {
public:
    void call(uint8_t vector, sim::Processor& cpu) override {
        constexpr uint8_t kDosExit = 0x20;
        if (vector == kDosExit) cpu.exit(0);
        else cpu.machine().bios_end_of_interrupt(vector);
    }
};

int run_in_process(double millions) {
    sim::MachineConfig config = sim::builtin_machine();
    config.clock = sim::ClockKind::virtual_time;
    config.output = "null";
    std::string error;
    audio::Services audio;
    auto machine = audio::open_services(config.output, false, config.input, "tvdos_bench", audio, error)
                       ? sim::Machine::create(config, std::move(audio), error, sim::Machine::Runner::x86_core)
                       : nullptr;
    ExitOnly firmware;
    auto cpu = machine ? sim::Processor::create(*machine, firmware, error) : nullptr;
    if (!cpu) {
        std::fprintf(stderr, "tvdos_bench: %s\n", error.c_str());
        return 1;
    }
    constexpr uint16_t kSegment = 0x1000;
    constexpr uint16_t kComStart = 0x100;
    const auto code = loop_of(millions);
    for (size_t i = 0; i < code.size(); ++i) cpu->write8(kSegment, static_cast<uint16_t>(kComStart + i), code[i]);
    sim::X86Registers r;
    r.cs = r.ds = r.es = r.ss = kSegment;
    r.ip = kComStart;
    r.sp = 0xFFFE;
    r.flags = 0x0202;
    cpu->set_registers(r);
    const auto start = Clock::now();
    const sim::Processor::Outcome outcome = cpu->run();
    const double wall = std::chrono::duration<double>(Clock::now() - start).count();
    if (outcome.fault) {
        std::fprintf(stderr, "tvdos_bench: %s\n", outcome.message.c_str());
        return 1;
    }
    const double ips = static_cast<double>(cpu->executed()) / wall;
    std::printf(
        "x86 core, virtual clock, a loop that loads, stores and pushes: %.1f million instructions per second "
        "(%llu instructions)\n",
        ips / 1e6, static_cast<unsigned long long>(cpu->executed()));
    std::printf("  %.1f times the simulated 386 (%lld ns an instruction)\n",
                ips * static_cast<double>(sim::kDefaultInstructionTime) / 1e9,
                static_cast<long long>(sim::kDefaultInstructionTime));
    return 0;
}

int write_com(const char* path, double millions) {
    const auto code = loop_of(millions);
    std::FILE* f = std::fopen(path, "wb");
    if (!f || std::fwrite(code.data(), 1, code.size(), f) != code.size() || std::fclose(f) != 0) {
        std::fprintf(stderr, "tvdos_bench: cannot write %s\n", path);
        return 1;
    }
    return 0;
}

const cli::Program kProgram = {
    "tvdos_bench",
    "usage: tvdos_bench [MILLIONS]\n"
    "       tvdos_bench com FILE [MILLIONS]\n",
    "Runs a loop of simple instructions that load, store and push on tvdos's\n"
    "x86 core in this process (200 million instructions unless told) and\n"
    "prints the instructions per second; \"com\" writes the same loop as a DOS\n"
    ".COM program instead (1000 million unless told).\n",
};

bool millions_argument(int argc, char** argv, int at, double fallback, double& out) {
    out = fallback;
    return argc <= at || cli::positive_real(argv[at], out);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1)
        if (const int status = cli::help_or_version(kProgram, argv[1]); status >= 0) return status;
    const bool com = argc > 1 && std::string(argv[1]) == "com";
    if (com && argc < 3) return cli::usage_error(kProgram, "com: no output file named");
    const int at = com ? 3 : 1;
    double millions = 0;
    if (!millions_argument(argc, argv, at, com ? 1000.0 : 200.0, millions))
        return cli::usage_error(kProgram, cli::shown(argv[at]) + " is not a number of millions above 0");
    if (millions > kMaxMillions)
        return cli::usage_error(kProgram, cli::shown(argv[at]) + " is over the loop's " +
                                              std::to_string(static_cast<long>(kMaxMillions)) + " million");
    if (argc > at + 1) return cli::usage_error(kProgram, "one count, not also " + cli::shown(argv[at + 1]));
    return cli::finish(kProgram, com ? write_com(argv[2], millions) : run_in_process(millions));
}
