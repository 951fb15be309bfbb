// The host's start-up: a faulty machine file stops the run before the
// program says anything, with one line naming the file, the line and the fault.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "hw/hw.h"
#include "tests/support/driver_reset.h"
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

// Like every other fault of the machine file, the line names the file and
// the line at which Output and Clock came to contradict each other.
TEST(HostStart, SoundOnAVirtualClockIsRefusedAtItsLine) {
    TempDir dir;
    const std::pair<std::string, std::string> cases[] = {
        {"Clock=virtual\nOutput=sdl\n", ":2: "},
        {"Output=sdl\n# no sound card needed\nClock=virtual\n", ":3: "},
    };
    for (const auto& [text, line] : cases) {
        const std::string machine = dir.write("m.ini", text);
        ProgramOptions options;
        options.env = {{"TONEVALE_MACHINE", machine}};
        ProgramResult result = RunProgram(options);
        EXPECT_EQ(result.exit_status, 2);
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(result.err, "tvplay: " + machine + line + "Output=sdl needs Clock=realtime\n");
    }
}

// Without a sound card, the audio libraries' own complaints stay out of
// sight: the user gets one short line that names the program. ALSA is asked
// with a configuration that knows no device, so the probe fails the same way
// on every machine.
TEST(HostStart, NoAudioDeviceIsOneShortLineNamingTheProgram) {
    TempDir dir;
    dir.write("TONEVALE.INI", DefaultSettings());
    dir.write("EXIT.COM", "\xCD\x20");  // INT 20h
    const std::string no_devices = dir.write("asound.conf", "");
    std::vector<std::pair<std::string, std::string>> programs = {{"tvplay", "exec \"$TVPLAY\""}};
#ifdef TVDOS_BINARY
    programs.emplace_back("tvdos", std::string("exec '") + TVDOS_BINARY + "' EXIT.COM");
#endif
    for (const auto& [name, command] : programs) {
        ProgramOptions options;
        options.cwd = dir.path();
        options.env = {{"TONEVALE", dir.path()}, {"SDL_AUDIODRIVER", "alsa"}, {"ALSA_CONFIG_PATH", no_devices}};
        options.shell_command = command;
        options.stdin_bytes.push_back('x');
        ProgramResult result = RunProgram(options);
        EXPECT_EQ(result.exit_status, 0) << name;
        const std::string start = name + ": no audio device (";
        const std::string end = "); playing to null output\n";
        EXPECT_EQ(result.err.rfind(start, 0), 0u) << result.err;
        ASSERT_GE(result.err.size(), end.size());
        EXPECT_EQ(result.err.substr(result.err.size() - end.size()), end) << result.err;
        EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1) << result.err;
        EXPECT_LT(result.err.size() - 1, 100u) << result.err;
    }
}

}  // namespace
}  // namespace tvtest

namespace tvtest {
namespace {

// The host reads an input file through a buffer far larger than one read:
// the stream still behaves as DOS's does. A short read at the end sets the
// end-of-file indicator and a seek clears it, and the bytes past the buffer
// and after a seek back are the file's own.
TEST(HostFiles, AnInputFileReadsAsTheStreamItStandsFor) {
    TempDir dir;
    std::string bytes(300000, '\0');  // larger than the buffer
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 31 + i / 251);
    FILE* file = OpenInputFile(dir.write("big.wav", bytes).c_str());
    ASSERT_NE(file, nullptr);
    std::string got(bytes.size() + 100, '\0');
    size_t at = 0;
    while (size_t n = std::fread(&got[at], 1, 2756, file)) at += n;
    EXPECT_EQ(at, bytes.size());
    EXPECT_TRUE(std::feof(file));
    got.resize(at);
    EXPECT_TRUE(got == bytes);
    ASSERT_EQ(std::fseek(file, 44, SEEK_SET), 0);
    EXPECT_FALSE(std::feof(file));
    char again[3000];
    ASSERT_EQ(std::fread(again, 1, sizeof again, file), sizeof again);
    EXPECT_EQ(std::string(again, sizeof again), bytes.substr(44, sizeof again));
    ASSERT_EQ(std::fseek(file, 0, SEEK_END), 0);
    EXPECT_EQ(std::ftell(file), static_cast<long>(bytes.size()));
    EXPECT_EQ(std::fclose(file), 0);

    EXPECT_EQ(OpenInputFile(dir.path().c_str()), nullptr) << "a directory";
    EXPECT_EQ(OpenInputFile((dir.path() + "/missing.wav").c_str()), nullptr);
}

}  // namespace
}  // namespace tvtest
