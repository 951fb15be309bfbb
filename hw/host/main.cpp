// The host's entry point: brings the simulated PC/AT up from its machine file
// (TONEVALE_MACHINE, or the built-in default), runs the program on it, and
// leaves the machine's report behind.
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "hw/host/console.h"
#include "hw/hw.h"
#include "hw/host/sim_binding.h"
#include "sim/machine.h"

namespace {

constexpr int kMachineFault = 2;
// Something the run wrote was lost: the output, the trace, the report or
// stdout (EX_IOERR of sysexits.h).
constexpr int kWriteFailure = 74;

int fail(const std::string& message) {
    std::fprintf(stderr, "tvplay: %s\n", message.c_str());
    return kMachineFault;
}

}  // namespace

int main(int argc, char** argv) {
    // First of all: a break from here on is noted, and honoured where the
    // run can end cleanly, instead of killing the process with files half
    // written.
    InstallConsole();
    if (!OpenStandardDescriptors()) return kMachineFault;
    WatchStandardOutput();
    sim::MachineConfig config = sim::builtin_machine();
    std::string error;
    if (const char* path = std::getenv("TONEVALE_MACHINE"); path && *path) {
        if (!sim::load_machine_file(path, config, error)) return fail(error);
    }
    std::unique_ptr<sim::Machine> machine = sim::Machine::create(config, error);
    if (!machine) return fail(error);
    if (!hw::BindMachine(machine.get(), error)) return fail(error);

    const int status = ProgramMain(argc, argv) & 0xFF;
    RestoreConsole();

    // The run has stopped and closed whatever happened; now what it wrote
    // is checked, and the first loss told.
    std::string failure;
    machine->shutdown(failure);
    hw::BindMachine(nullptr, error);
    if (failure.empty()) failure = StandardOutputError();
    if (!failure.empty()) {
        std::fprintf(stderr, "tvplay: %s\n", failure.c_str());
        return kWriteFailure;
    }
    return status;
}
