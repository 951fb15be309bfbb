// tvdos: runs a DOS .COM program on the simulated PC/AT that
// TONEVALE_MACHINE describes, on the x86 core with our BIOS and DOS.
//
//   tvdos [--drive DIR] [--env NAME=VALUE]... [--segment HEX] PROGRAM.COM [ARGUMENTS...]
//
// Exit status: the program's own; 2 when it cannot be started (options,
// machine file, program file); 3 when it faults (an instruction or a
// service that is not provided) or the machine stops (a hang: Machine::fault).
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "hw/host/console.h"
#include "sim/machine.h"
#include "sim/processor.h"
#include "tools/command_line.h"
#include "tools/tvdos/firmware.h"
#include "tools/tvdos/program.h"

namespace {

constexpr int kCannotStart = 2;
constexpr int kProgramFault = sim::Machine::kFaultExitStatus;

const cli::Program kProgram = {
    "tvdos",
    "usage: tvdos [--drive DIR] [--env NAME=VALUE]... [--segment HEX] PROGRAM.COM [ARGUMENTS...]\n",
    "Runs a DOS .COM program on the simulated PC/AT that TONEVALE_MACHINE describes.\n"
    "  --drive DIR        the host directory that is drive C: (default: the current directory)\n"
    "  --env NAME=VALUE   a variable of the program's environment; the first one replaces the\n"
    "                     default (TONEVALE=C:\\ when TONEVALE names the drive's directory)\n"
    "  --segment HEX      the segment of the program's PSP (default 1000, 0900 to 9000)\n"
    "  --help, --version\n"
    "The options end at PROGRAM.COM: what follows it is the program's.\n"
    "See tvdos(1).\n",
};

int cannot_start(const std::string& message) {
    std::fprintf(stderr, "tvdos: %s\n", message.c_str());
    return kCannotStart;
}

struct Options {
    std::string drive = ".";
    bool env_given = false;
    std::vector<std::string> env;
    uint16_t segment = tvdos::kDefaultPsp;
    std::string program;
    std::vector<std::string> args;
};

std::string take_env(Options& o, const std::string& value) {
    if (value.find('=') == std::string::npos || value[0] == '=') return cli::shown(value) + " is not NAME=VALUE";
    o.env_given = true;
    o.env.push_back(value);
    return {};
}

std::string take_segment(Options& o, const std::string& value) {
    unsigned long long v = 0;
    if (!cli::whole_number(value, 16, tvdos::kLowestPsp, tvdos::kHighestPsp, v))
        return cli::shown(value) + " is not a hex segment from 0900 to 9000";
    o.segment = static_cast<uint16_t>(v);
    return {};
}

// The options into o: -1 to go on, else the status to end with.
int parse(int argc, char** argv, Options& o) {
    const cli::Option table[] = {
        {"--drive",
         [&o](const std::string& v) {
             o.drive = v;
             return std::string();
         }},
        {"--env", [&o](const std::string& v) { return take_env(o, v); }, true, true},
        {"--segment", [&o](const std::string& v) { return take_segment(o, v); }},
    };
    const cli::Parsed parsed = cli::parse(kProgram, argc, argv, 1, table, cli::Operands::end_options);
    if (parsed.exit >= 0) return parsed.exit;
    if (parsed.operands.empty()) return cli::usage_error(kProgram, "no program named");
    o.program = parsed.operands[0];
    o.args.assign(parsed.operands.begin() + 1, parsed.operands.end());
    return -1;
}

std::string real_path(const std::string& path) {
    char resolved[PATH_MAX];
    return realpath(path.c_str(), resolved) ? std::string(resolved) : std::string();
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    if (const int status = parse(argc, argv, options); status >= 0) return status;
    std::string error;
    const std::string drive = real_path(options.drive);
    if (drive.empty()) return cannot_start("drive C: \"" + options.drive + "\" is no directory here");
    if (!options.env_given) {
        const char* settings = std::getenv("TONEVALE");
        if (settings && *settings && real_path(settings) == drive) options.env.emplace_back("TONEVALE=C:\\");
    }

    sim::MachineConfig config = sim::builtin_machine();
    if (const char* path = std::getenv("TONEVALE_MACHINE"); path && *path) {
        if (!sim::load_machine_file(path, config, error)) return cannot_start(error);
    }
    tvdos::ComImage image;
    std::string tail;
    std::vector<uint8_t> environment;
    if (!tvdos::ReadComFile(options.program, image, error) || !tvdos::CommandTail(options.args, tail, error) ||
        !tvdos::EnvironmentBlock(options.env, image.name, environment, error))
        return cannot_start(error);

    std::unique_ptr<sim::Machine> machine =
        sim::Machine::create(config, error, sim::Machine::Runner::x86_core, kProgram.name);
    if (!machine) return cannot_start(error);
    tvdos::Firmware firmware{tvdos::Drive(drive)};
    std::unique_ptr<sim::Processor> cpu = sim::Processor::create(*machine, firmware, error);
    if (!cpu) return cannot_start(error);
    tvdos::LoadProgram(*cpu, options.segment, image, tail, environment);
    machine->set_fault_hook([] { RestoreConsole(); });

    InstallConsole();
    const sim::Processor::Outcome outcome = cpu->run();
    RestoreConsole();

    if (!machine->shutdown(error)) std::fprintf(stderr, "tvdos: %s\n", error.c_str());
    if (outcome.fault) {
        std::fprintf(stderr, "tvdos: %s\n", outcome.message.c_str());
        return kProgramFault;
    }
    return outcome.status & 0xFF;
}
