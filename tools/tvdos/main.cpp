// tvdos: runs a DOS .COM program on the simulated PC/AT that
// TONEVALE_MACHINE describes, on the x86 core with our BIOS and DOS.
//
//   tvdos [--drive DIR] [--drive-size SIZE] [--env NAME=VALUE]... [--segment HEX]
//         [--dos-version MAJOR.MINOR] [--critical-error N,AH] [--memory-manager vds]
//         [--time-limit SECONDS] PROGRAM.COM [ARGUMENTS...]
//
// Exit status: the program's own; 2 when it cannot be started (options,
// machine file, drive, program file); 3 when it faults (an instruction or a
// service that is not provided) or the machine stops (a hang, a bound of
// the run, a signal: Machine::fault).
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "audio/backends.h"
#include "sim/machine.h"
#include "sim/processor.h"
#include "terminal/terminal.h"
#include "tools/command_line.h"
#include "tools/tvdos/drive_space.h"
#include "tools/tvdos/firmware.h"
#include "tools/tvdos/program.h"
#include "tools/tvdos/virtual_dma.h"

namespace {

constexpr int kCannotStart = 2;
constexpr int kProgramFault = sim::Machine::kFaultExitStatus;

const cli::Program kProgram = {
    "tvdos",
    "usage: tvdos [--drive DIR] [--drive-size SIZE] [--env NAME=VALUE]... [--segment HEX]\n"
    "             [--dos-version MAJOR.MINOR] [--critical-error N,AH] [--memory-manager vds]\n"
    "             [--time-limit SECONDS] PROGRAM.COM [ARGUMENTS...]\n",
    "Runs a DOS .COM program on the simulated PC/AT that TONEVALE_MACHINE describes.\n"
    "  --drive DIR        the host directory that is drive C: (default: the current directory)\n"
    "  --drive-size SIZE  drive C:'s size, in bytes or with K, M or G: what the program's files\n"
    "                     may add to the directory in the run (default and most 2096768K, the\n"
    "                     largest FAT16 drive)\n"
    "  --env NAME=VALUE   a variable of the program's environment; the first one replaces the\n"
    "                     default (TONEVALE=C:\\ when TONEVALE names the drive's directory)\n"
    "  --segment HEX      the segment of the program's PSP (default 1000, 0900 to 9000)\n"
    "  --dos-version MAJOR.MINOR  the version DOS reports (default 5.0)\n"
    "  --critical-error N,AH      the Nth read or write of a file fails as a drive not ready,\n"
    "                     through INT 24h with AH (hex) as given\n"
    "  --memory-manager vds       run as under a memory manager in virtual-8086 mode, with the\n"
    "                     Virtual DMA Services\n"
    "  --time-limit SECONDS       stop the machine once its time reaches SECONDS (default: none)\n"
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
    tvdos::DosSettings dos;
    bool memory_manager = false;
    uint64_t drive_bytes = tvdos::DriveSpace::kLargestDrive;
    sim::Nanos time_limit = std::numeric_limits<sim::Nanos>::max();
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

std::string take_dos_version(Options& o, const std::string& value) {
    if (!tvdos::ParseDosVersion(value, o.dos)) return cli::shown(value) + " is not MAJOR.MINOR, as 3.30 or 6.22";
    return {};
}

std::string take_critical_error(Options& o, const std::string& value) {
    tvdos::CriticalErrorPlan plan;
    if (!tvdos::ParseCriticalError(value, plan))
        return cli::shown(value) + " is not N,AH: the Nth read or write from 1, AH in hex";
    o.dos.critical_error = plan;
    return {};
}

std::string take_drive_size(Options& o, const std::string& value) {
    if (!tvdos::ParseDriveSize(value.c_str(), o.drive_bytes))
        return cli::shown(value) + " is not a size from 512 to 2096768K: bytes, or a number with K, M or G";
    return {};
}

// Seconds of the machine's time, more than none and at most a year.
std::string take_time_limit(Options& o, const std::string& value) {
    constexpr double kMostSeconds = 366.0 * 24 * 3600;
    char* end = nullptr;
    const double seconds = std::strtod(value.c_str(), &end);
    const bool taken = !value.empty() && !*end && std::isfinite(seconds) && seconds > 0 && seconds <= kMostSeconds;
    if (taken) o.time_limit = static_cast<sim::Nanos>(std::llround(seconds * 1e9));
    if (!taken || o.time_limit <= 0) return cli::shown(value) + " is not seconds of the machine's time, more than 0";
    return {};
}

std::string take_memory_manager(Options& o, const std::string& value) {
    if (value != "vds") return cli::shown(value) + " is not vds";
    o.memory_manager = true;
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
        {"--drive-size", [&o](const std::string& v) { return take_drive_size(o, v); }},
        {"--env", [&o](const std::string& v) { return take_env(o, v); }, true, true},
        {"--segment", [&o](const std::string& v) { return take_segment(o, v); }},
        {"--dos-version", [&o](const std::string& v) { return take_dos_version(o, v); }},
        {"--critical-error", [&o](const std::string& v) { return take_critical_error(o, v); }},
        {"--memory-manager", [&o](const std::string& v) { return take_memory_manager(o, v); }},
        {"--time-limit", [&o](const std::string& v) { return take_time_limit(o, v); }},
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

bool is_directory(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

int main(int argc, char** argv) {
    // The x86 core asks for huge pages for the code it translates: the first
    // one would cost clearing 2 MB, where a run translates some kilobytes.
    prctl(PR_SET_THP_DISABLE, 1, 0, 0, 0);
    Options options;
    if (const int status = parse(argc, argv, options); status >= 0) return status;
    std::string error;
    const std::string drive = real_path(options.drive);
    if (drive.empty() || !is_directory(drive))
        return cannot_start("drive C: \"" + options.drive + "\" is no directory here");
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

    std::unique_ptr<tvdos::VirtualDma> memory_manager;  // its extended memory outlives the machine
    audio::Services audio;
    if (!audio::open_services(config.output, config.clock == sim::ClockKind::realtime, config.input, kProgram.name,
                              audio, error))
        return cannot_start(error);
    std::unique_ptr<sim::Machine> machine = sim::Machine::create(sim::with_checks_that_show(config), std::move(audio),
                                                                 error, sim::Machine::Runner::x86_core, kProgram.name);
    if (!machine) return cannot_start(error);
    sim::ProcessorSetup setup;
    if (options.memory_manager) {
        memory_manager = std::make_unique<tvdos::VirtualDma>();
        if (!memory_manager->install(*machine, options.segment, error)) return cannot_start(error);
        setup.view = &memory_manager->view();
    }
    tvdos::Drive drive_c(drive);
    if (!drive_c.ok()) return cannot_start("drive C: \"" + options.drive + "\" cannot be opened");
    tvdos::Firmware firmware{std::move(drive_c), options.dos, memory_manager.get(),
                             tvdos::DriveSpace(options.drive_bytes), terminal::StandardInput()};
    std::unique_ptr<sim::Processor> cpu = sim::Processor::create(*machine, firmware, error, setup);
    if (!cpu) return cannot_start(error);
    if (memory_manager) memory_manager->announce(*cpu);
    tvdos::LoadProgram(*cpu, options.segment, image, tail, environment);
    firmware.program_loaded(*cpu, options.segment);
    cpu->set_time_limit(options.time_limit);
    machine->set_fault_hook([] { terminal::RestoreConsole(); });

    // Every break signal is the program's DOS's to serve, within a bound.
    terminal::KeepSecondBreaks();
    terminal::InstallConsole();
    const sim::Processor::Outcome outcome = cpu->run();
    terminal::RestoreConsole();

    if (outcome.machine_stop) machine->fault(outcome.message);
    if (!machine->shutdown(error)) std::fprintf(stderr, "tvdos: %s\n", error.c_str());
    if (outcome.fault) {
        std::fprintf(stderr, "tvdos: %s\n", outcome.message.c_str());
        return kProgramFault;
    }
    return outcome.status & 0xFF;
}
