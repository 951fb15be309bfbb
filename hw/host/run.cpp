#include "hw/host/run.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <utility>

#include "audio/backends.h"
#include "hw/host/sim_binding.h"
#include "hw/hw.h"
#include "terminal/terminal.h"
#include "sim/machine.h"

namespace hw {

namespace {

// The directory in TONEVALE and the file name, as detection joins them.
constexpr char SETTINGS_FILE_NAME[] = "/TONEVALE.INI";
constexpr char WAVE_VALUE_PREFIX[] = "wav:";

struct FileIdentity {
    bool exists = false;
    bool regular = false;
    dev_t device = 0;
    ino_t inode = 0;
    std::string canonical;  // for a file that does not exist yet
};

FileIdentity IdentityOf(const std::string& path) {
    FileIdentity id;
    struct stat info {};
    if (stat(path.c_str(), &info) == 0) {
        id.exists = true;
        id.regular = S_ISREG(info.st_mode);
        id.device = info.st_dev;
        id.inode = info.st_ino;
        return id;
    }
    std::error_code failed;
    const std::filesystem::path canonical = std::filesystem::weakly_canonical(path, failed);
    id.canonical = failed ? path : canonical.string();
    return id;
}

bool SameFile(const FileIdentity& a, const FileIdentity& b) {
    if (a.exists != b.exists) return false;
    if (!a.exists) return a.canonical == b.canonical;
    return a.regular && b.regular && a.device == b.device && a.inode == b.inode;
}

struct NamedFile {
    const char* role;
    std::string path;
};

std::string PathOfWaveValue(const std::string& value) {
    return value.rfind(WAVE_VALUE_PREFIX, 0) == 0 ? value.substr(sizeof WAVE_VALUE_PREFIX - 1) : std::string();
}

}  // namespace

RunInputs InputsOf(int argc, char** argv, const char* machinePath, const char* defaultWave) {
    RunInputs inputs;
    inputs.wave = argc >= 2 ? argv[1] : defaultWave;
    if (const char* directory = std::getenv("TONEVALE")) {
        std::string dir = directory;
        if (!dir.empty() && dir.back() == '/') dir.pop_back();  // only one
        inputs.settings = dir + SETTINGS_FILE_NAME;
    }
    if (machinePath != nullptr) inputs.machine = machinePath;
    return inputs;
}

bool CheckFileRoles(const sim::MachineConfig& config, const RunInputs& inputs, std::string& error) {
    const NamedFile writes[] = {
        {"Output", PathOfWaveValue(config.output)}, {"Trace", config.trace}, {"Report", config.report}};
    const NamedFile reads[] = {{"the .WAV file to play", inputs.wave},
                               {"the settings file", inputs.settings},
                               {"the machine file", inputs.machine},
                               {"Input", PathOfWaveValue(config.input)}};
    for (size_t w = 0; w < std::size(writes); ++w) {
        if (writes[w].path.empty()) continue;
        const FileIdentity written = IdentityOf(writes[w].path);
        const NamedFile* clash = nullptr;
        for (const NamedFile& read : reads)
            if (!clash && !read.path.empty() && SameFile(written, IdentityOf(read.path))) clash = &read;
        for (size_t earlier = 0; earlier < w; ++earlier)
            if (!clash && !writes[earlier].path.empty() && SameFile(written, IdentityOf(writes[earlier].path)))
                clash = &writes[earlier];
        if (clash) {
            error = std::string(writes[w].role) + " \"" + writes[w].path + "\" is the same file as " + clash->role +
                    " \"" + clash->path + "\": refused, so that it is not overwritten";
            return false;
        }
    }
    return true;
}

void SayFault(const std::string& line) { std::fprintf(stderr, "tvplay: %s\n", line.c_str()); }

int RunOnMachine(const sim::MachineConfig& config, int argc, char** argv, std::function<void()> on_stop) {
    std::string error;
    audio::Services audio;
    std::unique_ptr<sim::Machine> machine;
    if (audio::open_services(config.output, config.clock == sim::ClockKind::realtime, config.input, "tvplay", audio,
                             error))
        machine = sim::Machine::create(sim::with_checks_that_show(config), std::move(audio), error);
    if (!machine || !BindMachine(machine.get(), error)) {
        SayFault(error);
        return STATUS_MACHINE_FAULT;
    }
    // A machine that stops (a hang, a strict check) ends the process itself.
    if (on_stop) machine->set_fault_hook(std::move(on_stop));
    // A break ends a halt at once, however far the machine runs ahead.
    machine->wake_halts_on(terminal::BreakDescriptor());
    const int status = ProgramMain(argc, argv) & 0xFF;
    std::fflush(stdout);

    // The run has stopped and closed whatever happened; now what it wrote
    // is checked, and the first loss told.
    std::string failure;
    const bool kept = machine->shutdown(failure);
    BindMachine(nullptr, error);
    if (!kept) {
        SayFault(failure);
        return STATUS_WRITE_FAILURE;
    }
    return status;
}

}  // namespace hw
