// The host's entry point: brings the simulated PC/AT up from its machine file
// (TONEVALE_MACHINE, or the built-in default), runs the program on it, and
// leaves the machine's report behind. --help and --version are answered
// here, before the program starts; any other argument is the program's.
#include <cstdlib>
#include <string>

#include "hw/host/run.h"
#include "player/player.h"
#include "sim/machine_config.h"
#include "terminal/terminal.h"
#include "tools/command_line.h"

namespace {

const cli::Program kProgram = {
    "tvplay",
    "usage: tvplay [FILE.wav]\n",
    "Plays FILE.wav (default tst8s22.wav) through a Tonevale board's codec on the\n"
    "simulated PC/AT, once for every key pressed, until x.\n"
    "  TONEVALE          the directory of the board's settings file TONEVALE.INI\n"
    "  TONEVALE_MACHINE  a machine file: the simulated PC/AT, the clock, the output\n"
    "  --help, --version (as the first argument; any other is the file's name)\n"
    "See tvplay(1).\n",
};

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 2) {
        if (const int status = cli::help_or_version(kProgram, argv[1]); status >= 0) return status;
    }
    // First of all: a break from here on is noted, and honoured where the
    // run can end cleanly, instead of killing the process with files half
    // written.
    terminal::InstallConsole();
    if (!terminal::OpenStandardDescriptors()) return hw::STATUS_MACHINE_FAULT;
    terminal::WatchStandardOutput();

    sim::MachineConfig config = sim::builtin_machine();
    std::string error;
    const char* machine_path = std::getenv("TONEVALE_MACHINE");
    if (machine_path && !*machine_path) machine_path = nullptr;
    if (machine_path && !sim::load_machine_file(machine_path, config, error)) {
        hw::SayFault(error);
        return hw::STATUS_MACHINE_FAULT;
    }
    if (!hw::CheckFileRoles(config, hw::InputsOf(argc, argv, machine_path, DEFAULT_WAVE_NAME), error)) {
        hw::SayFault(error);
        return hw::STATUS_MACHINE_FAULT;
    }

    int status = hw::RunOnMachine(config, argc, argv, [] { terminal::RestoreConsole(); });
    terminal::RestoreConsole();
    if (status != hw::STATUS_WRITE_FAILURE) {
        const std::string failure = terminal::StandardOutputError();
        if (!failure.empty()) {
            hw::SayFault(failure);
            status = hw::STATUS_WRITE_FAILURE;
        }
    }
    return status;
}
