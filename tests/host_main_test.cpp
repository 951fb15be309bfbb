// The host's start-up: a faulty machine file stops the run before the
// program says anything, with one line naming the file, the line and the fault.
#include <gtest/gtest.h>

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

}  // namespace
}  // namespace tvtest
