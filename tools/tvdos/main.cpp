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
#include "tools/tvdos/firmware.h"
#include "tools/tvdos/program.h"

namespace {

constexpr int kCannotStart = 2;
constexpr int kProgramFault = sim::Machine::kFaultExitStatus;

const char kUsage[] =
    "usage: tvdos [--drive DIR] [--env NAME=VALUE]... [--segment HEX] PROGRAM.COM [ARGUMENTS...]\n"
    "  --drive DIR        the host directory that is drive C: (default: the current directory)\n"
    "  --env NAME=VALUE   a variable of the program's environment; the first one replaces the\n"
    "                     default (TONEVALE=C:\\ when TONEVALE names the drive's directory)\n"
    "  --segment HEX      the segment of the program's PSP (default 1000, 0900 to 9000)\n";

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

bool parse_segment(const char* text, uint16_t& segment) {
    char* end = nullptr;
    const unsigned long v = std::strtoul(text, &end, 16);
    if (!*text || *end || v < tvdos::kLowestPsp || v > tvdos::kHighestPsp) return false;
    segment = static_cast<uint16_t>(v);
    return true;
}

bool parse(int argc, char** argv, Options& o, std::string& error) {
    int i = 1;
    for (; i < argc && argv[i][0] == '-'; ++i) {
        const std::string opt = argv[i];
        if (opt == "--") {
            ++i;
            break;
        }
        if (i + 1 >= argc) {
            error = "unknown option or missing value: " + opt;
            return false;
        }
        const char* value = argv[++i];
        if (opt == "--drive") {
            o.drive = value;
        } else if (opt == "--env") {
            if (!std::strchr(value, '=') || value[0] == '=') {
                error = std::string("--env takes NAME=VALUE, not \"") + value + "\"";
                return false;
            }
            o.env_given = true;
            o.env.emplace_back(value);
        } else if (opt == "--segment") {
            if (!parse_segment(value, o.segment)) {
                error = std::string("--segment takes a hex segment from 0900 to 9000, not \"") + value + "\"";
                return false;
            }
        } else {
            error = "unknown option: " + opt;
            return false;
        }
    }
    if (i >= argc) {
        error = "no program named";
        return false;
    }
    o.program = argv[i++];
    for (; i < argc; ++i) o.args.emplace_back(argv[i]);
    return true;
}

std::string real_path(const std::string& path) {
    char resolved[PATH_MAX];
    return realpath(path.c_str(), resolved) ? std::string(resolved) : std::string();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 2 && std::strcmp(argv[1], "--help") == 0) {
        std::fputs(kUsage, stdout);
        return 0;
    }
    Options options;
    std::string error;
    if (!parse(argc, argv, options, error)) {
        std::fprintf(stderr, "tvdos: %s\n%s", error.c_str(), kUsage);
        return kCannotStart;
    }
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

    std::unique_ptr<sim::Machine> machine = sim::Machine::create(config, error, sim::Machine::Runner::x86_core, "tvdos");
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
