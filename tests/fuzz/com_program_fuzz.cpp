// Fuzz harness for tvdos with any DOS program: the input is a .COM image,
// run as tvdos runs it (tools/tvdos: the loader, the BIOS and DOS, drive
// C:) on the x86 core, on the virtual clock, on a scratch drive of 64 KB
// beside a directory that stands for the rest of the host, for at most
// 10 ms of the machine's time. The process never dies (a sanitizer's report
// or the core's own abort is a finding); the run ends with the program's
// exit, a fault named with its CS:IP, or a machine stop, within its time;
// nothing outside the drive changes, and the drive grows by no more than
// its size.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "audio/backends.h"
#include "sim/machine.h"
#include "sim/processor.h"
#include "tests/fuzz/fuzz_support.h"
#include "tools/tvdos/drive_space.h"
#include "tools/tvdos/firmware.h"
#include "tools/tvdos/program.h"

namespace {

namespace fs = std::filesystem;

constexpr sim::Nanos kTimeLimit = 10'000'000;
constexpr uint64_t kDriveBytes = 64 * 1024;
constexpr char kCanary[] = "the host's own file";

// The host as a fuzzed program must not touch it: a directory with a file
// of its own, and drive C: beside it with a link to it and a hard link to
// that file, made once and removed when the run ends.
class Host {
public:
    Host() {
        char pattern[] = "/tmp/tvdos-com-fuzz-XXXXXX";
        FUZZ_CHECK(mkdtemp(pattern) != nullptr, "a directory for the host");
        root_ = pattern;
        fs::create_directories(root_ / "outside");
        Write(root_ / "outside" / "CANARY.TXT", kCanary);
        outside_before_ = Listing(root_ / "outside");
    }
    ~Host() {
        std::error_code ignored;
        fs::remove_all(root_, ignored);
    }
    Host(const Host&) = delete;
    Host& operator=(const Host&) = delete;

    // Drive C: as each run finds it.
    std::string fresh_drive() const {
        const fs::path drive = root_ / "drive";
        std::error_code ignored;
        fs::remove_all(drive, ignored);
        fs::create_directories(drive / "SUB");
        Write(drive / "DATA.TXT", "data");
        fs::create_directory_symlink(root_ / "outside", drive / "LINK");
        fs::create_hard_link(root_ / "outside" / "CANARY.TXT", drive / "HARD.TXT");
        return drive.string();
    }
    std::map<std::string, uintmax_t> outside() const { return Listing(root_ / "outside"); }
    const std::map<std::string, uintmax_t>& outside_before() const { return outside_before_; }
    std::string canary() const {
        std::FILE* f = std::fopen((root_ / "outside" / "CANARY.TXT").c_str(), "rb");
        FUZZ_CHECK(f != nullptr, "the canary is there");
        char buffer[64] = {};
        const size_t got = std::fread(buffer, 1, sizeof buffer, f);
        std::fclose(f);
        return std::string(buffer, got);
    }
    // The bytes of the drive's files, links not followed.
    uintmax_t drive_bytes() const {
        uintmax_t total = 0;
        for (const fs::directory_entry& e : fs::recursive_directory_iterator(root_ / "drive"))
            if (e.is_regular_file() && !e.is_symlink()) total += e.file_size();
        return total;
    }

private:
    static void Write(const fs::path& path, const std::string& bytes) {
        std::FILE* f = std::fopen(path.c_str(), "wb");
        FUZZ_CHECK(f != nullptr, path.string());
        std::fwrite(bytes.data(), 1, bytes.size(), f);
        std::fclose(f);
    }
    static std::map<std::string, uintmax_t> Listing(const fs::path& dir) {
        std::map<std::string, uintmax_t> names;
        for (const fs::directory_entry& e : fs::recursive_directory_iterator(dir))
            names[e.path().string()] = e.is_regular_file() ? e.file_size() : 0;
        return names;
    }

    fs::path root_;
    std::map<std::string, uintmax_t> outside_before_;
};

// "WHAT at SSSS:OOOO", the address in hex.
bool NamesItsPlace(const std::string& message) {
    constexpr char kAt[] = " at ";
    constexpr size_t kPlace = sizeof kAt - 1 + 9;
    if (message.size() <= kPlace || message.compare(message.size() - kPlace, sizeof kAt - 1, kAt) != 0) return false;
    const std::string place = message.substr(message.size() - 9);
    for (size_t i = 0; i < place.size(); ++i) {
        const bool hex = std::isdigit(static_cast<unsigned char>(place[i])) || (place[i] >= 'A' && place[i] <= 'F');
        if (i == 4 ? place[i] != ':' : !hex) return false;
    }
    return true;
}

}  // namespace

// Keys come from an input that has ended, and the console goes nowhere.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
    const int null = open("/dev/null", O_RDWR);
    FUZZ_CHECK(null >= 0, "/dev/null");
    dup2(null, STDIN_FILENO);
    dup2(null, STDOUT_FILENO);
    close(null);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0 || size > tvdos::kMaxComBytes) return 0;  // the loader's refusals are the loader's
    static const Host host;
    const std::string drive = host.fresh_drive();
    const uintmax_t drive_before = host.drive_bytes();

    sim::MachineConfig config = sim::builtin_machine();
    config.clock = sim::ClockKind::virtual_time;
    config.output = "null";
    config.check = sim::CheckMode::report;
    std::string error;
    audio::Services audio;
    FUZZ_CHECK(audio::open_services(config.output, false, config.input, "tvdos", audio, error), error);
    std::unique_ptr<sim::Machine> machine =
        sim::Machine::create(config, std::move(audio), error, sim::Machine::Runner::x86_core);
    FUZZ_CHECK(machine != nullptr, error);
    tvdos::Firmware firmware{tvdos::Drive(drive), tvdos::DosSettings{}, nullptr, tvdos::DriveSpace(kDriveBytes)};
    std::unique_ptr<sim::Processor> cpu = sim::Processor::create(*machine, firmware, error);
    FUZZ_CHECK(cpu != nullptr, error);

    tvdos::ComImage image;
    image.name = "C:\\FUZZ.COM";
    image.bytes.assign(data, data + size);
    std::vector<uint8_t> environment;
    FUZZ_CHECK(tvdos::EnvironmentBlock({}, image.name, environment, error), error);
    tvdos::LoadProgram(*cpu, tvdos::kDefaultPsp, image, "", environment);
    firmware.program_loaded(*cpu, tvdos::kDefaultPsp);
    cpu->set_time_limit(kTimeLimit);
    const sim::Processor::Outcome outcome = cpu->run();

    if (outcome.fault) FUZZ_CHECK(NamesItsPlace(outcome.message), "a fault names its CS:IP: " + outcome.message);
    else if (outcome.machine_stop) FUZZ_CHECK(!outcome.message.empty(), "a machine stop says what stopped it");
    else FUZZ_CHECK(outcome.status >= 0 && outcome.status <= 0xFF, "an exit status DOS can give");
    // Under the virtual clock a service takes no time, and a HLT waits to the limit at most.
    FUZZ_CHECK(machine->now() <= kTimeLimit + 1'000'000, "the run ends within its time limit");
    FUZZ_CHECK(machine->shutdown(error), error);
    cpu.reset();
    machine.reset();

    FUZZ_CHECK(host.canary() == kCanary, "the host's file keeps its bytes");
    FUZZ_CHECK(host.outside() == host.outside_before(), "nothing is made or changed outside drive C:");
    const uintmax_t drive_after = host.drive_bytes();
    FUZZ_CHECK(drive_after <= drive_before + kDriveBytes,
               "drive C: grows by its size at most: " + std::to_string(drive_after) + " bytes");
    return 0;
}
