#include "tests/tvdos/core_run.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <memory>

#include "sim/machine.h"
#include "sim/machine_config.h"
#include "tests/support/run_program.h"
#include "tests/support/test_machine.h"
#include "tools/tvdos/firmware.h"
#include "tools/tvdos/program.h"
#include "tools/tvdos/virtual_dma.h"

namespace tvtest {

namespace {

// Descriptor fd reads from or writes to path until the object goes.
class Redirect {
public:
    Redirect(int fd, const std::string& path, int flags) : fd_(fd), saved_(dup(fd)) {
        std::fflush(nullptr);
        const int file = open(path.c_str(), flags, 0644);
        dup2(file, fd);
        close(file);
    }
    ~Redirect() {
        std::fflush(nullptr);
        dup2(saved_, fd_);
        close(saved_);
    }
    Redirect(const Redirect&) = delete;
    Redirect& operator=(const Redirect&) = delete;

private:
    int fd_;
    int saved_;
};

}  // namespace

CoreRunResult RunOnCore(const CoreRun& run) {
    CoreRunResult result;
    TempDir dir;
    std::string error;
    sim::MachineConfig config = sim::builtin_machine();
    if (!sim::load_machine_file(dir.write("machine.ini", MachineFile(run.machine)), config, error)) {
        ADD_FAILURE() << error;
        return result;
    }
    tvdos::ComImage image;
    std::string tail;
    std::vector<uint8_t> environment;
    if (!tvdos::ReadComFile(run.com, image, error) || !tvdos::CommandTail(run.args, tail, error) ||
        !tvdos::EnvironmentBlock(run.env, image.name, environment, error)) {
        ADD_FAILURE() << error;
        return result;
    }
    tvdos::VirtualDma memory_manager;  // its extended memory outlives the machine
    std::unique_ptr<sim::Machine> machine = MakeMachine(config, error, sim::Machine::Runner::x86_core, "tvdos");
    if (!machine) {
        ADD_FAILURE() << error;
        return result;
    }
    sim::ProcessorSetup setup{run.model, nullptr};
    if (run.memory_manager) {
        EXPECT_TRUE(memory_manager.install(*machine, run.psp, error)) << error;
        setup.view = &memory_manager.view();
    }
    tvdos::Firmware firmware{tvdos::Drive(run.drive), {}, run.memory_manager ? &memory_manager : nullptr};
    std::unique_ptr<sim::Processor> cpu = sim::Processor::create(*machine, firmware, error, setup);
    if (!cpu) {
        ADD_FAILURE() << error;
        return result;
    }
    if (run.memory_manager) memory_manager.announce(*cpu);
    tvdos::LoadProgram(*cpu, run.psp, image, tail, environment);
    firmware.program_loaded(*cpu, run.psp);
    if (run.before_start) run.before_start(*cpu);
    {
        const std::string keys = dir.write("keys", run.keys);
        const std::string out = dir.path() + "/out";
        Redirect in(STDIN_FILENO, keys, O_RDONLY);
        Redirect to(STDOUT_FILENO, out, O_WRONLY | O_CREAT | O_TRUNC);
        result.outcome = cpu->run();
    }
    if (run.after_end) run.after_end(*cpu);
    EXPECT_TRUE(machine->shutdown(error)) << error;
    result.out = ReadWholeFile(dir.path() + "/out");
    result.status = result.outcome.fault ? sim::Machine::kFaultExitStatus : result.outcome.status & 0xFF;
    return result;
}

}  // namespace tvtest
