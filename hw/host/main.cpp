// The host's entry point: brings the simulated PC/AT up from its machine file
// (TONEVALE_MACHINE, or the built-in default), runs the program on it, and
// leaves the machine's report behind.
#include <cstdlib>
#include <string>

#include "hw/host/console.h"
#include "hw/host/run.h"
#include "sim/machine_config.h"

int main(int argc, char** argv) {
    // First of all: a break from here on is noted, and honoured where the
    // run can end cleanly, instead of killing the process with files half
    // written.
    InstallConsole();
    if (!OpenStandardDescriptors()) return hw::STATUS_MACHINE_FAULT;
    WatchStandardOutput();

    sim::MachineConfig config = sim::builtin_machine();
    std::string error;
    const char* machine_path = std::getenv("TONEVALE_MACHINE");
    if (machine_path && !*machine_path) machine_path = nullptr;
    if (machine_path && !sim::load_machine_file(machine_path, config, error)) {
        hw::SayFault(error);
        return hw::STATUS_MACHINE_FAULT;
    }
    if (!hw::CheckFileRoles(config, hw::InputsOf(argc, argv, machine_path), error)) {
        hw::SayFault(error);
        return hw::STATUS_MACHINE_FAULT;
    }

    int status = hw::RunOnMachine(config, argc, argv, [] { RestoreConsole(); });
    RestoreConsole();
    if (status != hw::STATUS_WRITE_FAILURE) {
        const std::string failure = StandardOutputError();
        if (!failure.empty()) {
            hw::SayFault(failure);
            status = hw::STATUS_WRITE_FAILURE;
        }
    }
    return status;
}
