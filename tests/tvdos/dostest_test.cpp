// The DOS runtime's test program, DOSTEST.COM, under tvdos: the files,
// environment and arguments that tests/dos/run.sh gives it in DOSBox, and
// the same lines out, CR LF on each. Its checks of the interrupt entry, the
// tick clock and the DOS calls run on tvdos's unforgiving core too.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "tests/support/run_program.h"
#include "tests/tvdos/tvplay_com.h"

namespace tvtest {
namespace {

std::string DosLines(const std::string& path) {
    std::ifstream in(path);
    std::string line, out;
    while (std::getline(in, line)) out += line + "\r\n";
    return out;
}

TEST(TvdosRuntime, TheRuntimesChecksPassAsInDosBox) {
    SKIP_WITHOUT_TVPLAY_COM();
    TempDir dir;
    dir.write("drive/SUBDIR/.keep", "");
    dir.write("drive/DATA10.BIN", std::string("\0\1\2\3\4\5\6\7\10\11", 10));
    std::string big;
    for (int i = 0; i < 3000; ++i) big += static_cast<char>((i * 7) & 255);
    dir.write("drive/BIG.BIN", big);
    dir.write("drive/TEXT.TXT", "ab\r\ncd\r\ne\rf\n\032gh");
    ProgramOptions o;
    o.cwd = dir.path();
    o.env["TONEVALE_MACHINE"] = dir.write("machine.ini", MachineFile({{"Clock", "virtual"}, {"Output", "null"}}));
    o.env["TVDOS"] = TVDOS_BINARY;
    o.env["COM"] = DOSTEST_COM;
    o.shell_command =
        "exec \"$TVDOS\" --drive drive --env 'DOSTESTVAR=Value with Case=and equals' --env DOSTESTVAR2=second "
        "\"$COM\" First  second THIRD";
    const ProgramResult r = RunProgram(o);
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, DosLines(SourcePath("tests/dos/runtime_expected.txt")));
}

}  // namespace
}  // namespace tvtest
