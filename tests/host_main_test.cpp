// The host's start-up: a faulty machine file stops the run before the
// program says anything, with one line naming the file, the line and the fault.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "tests/support/run_program.h"

namespace tvtest {
namespace {

TEST(HostStart, FaultyMachineFileIsOneLineAndStatusTwo) {
    TempDir dir;
    const std::string bad_key = dir.write("bad_key.ini", "Clock=virtual\nOutput=null\nTurbo=on\n");
    const std::string bad_value = dir.write("bad_value.ini", "# board\nBoardClass=7\n");
    const std::string missing = dir.path() + "/missing.ini";
    const std::string ini_dir = dir.path();
    dir.write("TONEVALE.INI", DefaultSettings());
    struct Case {
        std::string machine;
        std::string err;
    };
    const Case cases[] = {
        {bad_key, "tvplay: " + bad_key + ":3: unknown key \"Turbo\"\n"},
        {bad_value, "tvplay: " + bad_value + ":2: bad value \"7\" for BoardClass: expected 0, 1 or 2\n"},
        {missing, "tvplay: " + missing + ": cannot read machine file: No such file or directory\n"},
        {"/dev/zero", "tvplay: /dev/zero:1: line longer than 8192 bytes\n"},
    };
    for (const Case& c : cases) {
        ProgramOptions options;
        options.env = {{"TONEVALE", ini_dir}, {"TONEVALE_MACHINE", c.machine}};
        options.stdin_bytes.push_back('x');  // not = "x": a false -Wrestrict of GCC 12 at -O3
        ProgramResult result = RunProgram(options);
        EXPECT_EQ(result.exit_status, 2) << c.machine;
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(result.err, c.err);
    }
}

TEST(HostStart, SoundOnAVirtualClockIsRefused) {
    TempDir dir;
    const std::string machine = dir.write("m.ini", "Clock=virtual\nOutput=sdl\n");
    ProgramOptions options;
    options.env = {{"TONEVALE_MACHINE", machine}};
    ProgramResult result = RunProgram(options);
    EXPECT_EQ(result.exit_status, 2);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "tvplay: Output=sdl needs Clock=realtime\n");
}

// Without a sound card, the audio libraries' own complaints stay out of
// sight: the user gets one line. ALSA is asked with a configuration that
// knows no device, so the probe fails the same way on every machine.
TEST(HostStart, NoAudioDeviceIsOneLine) {
    TempDir dir;
    dir.write("TONEVALE.INI", DefaultSettings());
    const std::string no_devices = dir.write("asound.conf", "");
    ProgramOptions options;
    options.env = {{"TONEVALE", dir.path()}, {"SDL_AUDIODRIVER", "alsa"}, {"ALSA_CONFIG_PATH", no_devices}};
    options.stdin_bytes.push_back('x');
    ProgramResult result = RunProgram(options);
    EXPECT_EQ(result.exit_status, 0);
    const std::string start = "tvplay: no audio device could be opened (";
    const std::string end = "); playing to null output\n";
    EXPECT_EQ(result.err.rfind(start, 0), 0u) << result.err;
    ASSERT_GE(result.err.size(), end.size());
    EXPECT_EQ(result.err.substr(result.err.size() - end.size()), end) << result.err;
    EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1) << result.err;
}

}  // namespace
}  // namespace tvtest
