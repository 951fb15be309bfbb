// One command-line language for every program: --help and --version on
// standard output with status 0, a usage error as one line naming the option
// or value and the hint to --help on standard error with status 2, and
// nothing written by a run that refused its command line. tvplay answers
// --help and --version itself; any other argument is the program's own.
#include <dirent.h>
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "tests/support/driver_reset.h"
#include "tests/support/run_program.h"

namespace tvtest {
namespace {

struct Row {
    const char* program;  // the binary
    const char* name;
    std::string args;  // shell words
    int status;
    std::string out;  // what stdout holds
    std::string err;  // stderr, whole; for status 2, the line before the hint
    bool whole_out = false;
};

std::string Version(const std::string& name) {
    return name == "tvplay" ? "tvplay " TVPLAY_VERSION "\n" : name + " (tvplay) " TVPLAY_VERSION "\n";
}

std::string Usage(const std::string& name, const std::string& what) {
    return name + ": " + what + "\nTry '" + name + " --help' for more information.\n";
}

// The rows that every program has.
void Common(std::vector<Row>& rows, const char* program, const char* name) {
    const std::string n = name;
    rows.push_back({program, name, "--help", 0, "usage: " + n + " ", ""});
    rows.push_back({program, name, "--version", 0, Version(n), "", true});
    rows.push_back(
        {program, name, "--help >/dev/full", 74, "", n + ": cannot write standard output: No space left on device\n"});
}

std::vector<Row> Rows() {
    std::vector<Row> rows;
    Common(rows, TVPLAY_BINARY, "tvplay");
    // The program's own rules: the first argument names the file.
    rows.push_back({TVPLAY_BINARY, "tvplay", "--bogus", 0, "Input File \"--bogus\" Not Found", ""});

    Common(rows, MKWAV_BINARY, "mkwav");
    const auto mkwav = [&rows](std::string args, std::string what) {
        rows.push_back({MKWAV_BINARY, "mkwav", std::move(args), 2, "", Usage("mkwav", what)});
    };
    mkwav("-h", "unknown option -h");
    mkwav("bogus", "bogus: the output's name does not end in .wav");
    mkwav("", "no output file named");
    mkwav("a.wav b.wav", "one output file, not also b.wav");
    mkwav("a.wav --rate", "--rate needs a value");
    mkwav("a.wav --bits 12", "--bits: 12 is not 8 or 16");
    mkwav("a.wav --bits=", "--bits: \"\" is not 8 or 16");
    mkwav("a.wav --pattern 'two\nlines'", "--pattern: two\\x0alines is not count, tone, chime or silence");
    mkwav("a.wav --frames 10 --ms 10", "--ms cannot be given with --frames");
    mkwav("a.wav --rate 8000 --rate 22050", "--rate: given twice");
    mkwav("a.wav --rate 48000 --bits 16 --channels 8 --ms 20000000",
          "the data would take 15360000000 bytes; a .WAV file holds at most 4294967259");
    mkwav("--help=x", "unknown option --help");
    rows.push_back({MKWAV_BINARY, "mkwav", "a.wav --help", 0, "usage: mkwav ", ""});

    Common(rows, WAVCHECK_BINARY, "wavcheck");
    const auto wavcheck = [&rows](std::string args, std::string what) {
        rows.push_back({WAVCHECK_BINARY, "wavcheck", std::move(args), 2, "", Usage("wavcheck", what)});
    };
    wavcheck("", "no command named (make-count, make-tone, count or tone)");
    wavcheck("bogus x.wav", "bogus is not a command: make-count, make-tone, count or tone");
    wavcheck("make-count o.wav", "make-count needs --frames");
    wavcheck("make-count --frames 10", "make-count needs a file");
    wavcheck("count r.wav --frames 10 --freq 3", "count has no option --freq");
    wavcheck("make-tone o.wav --bits 12 --freq 440 --seconds 1", "--bits: 12 is not 8 or 16");
    wavcheck("tone r.wav --freq -3 --seconds 1", "--freq: -3 is not a number above 0");
    wavcheck("make-count o.wav --frames 1.5", "--frames: 1.5 is not a whole number from 1");

    Common(rows, TVTRACE_BINARY, "tvtrace");
    const auto tvtrace = [&rows](std::string args, std::string what) {
        rows.push_back({TVTRACE_BINARY, "tvtrace", std::move(args), 2, "", Usage("tvtrace", what)});
    };
    tvtrace("", "no command named (annotate or timeline)");
    tvtrace("draw t", "draw is not a command: annotate or timeline");
    tvtrace("annotate", "annotate needs TRACE");
    tvtrace("timeline t", "timeline needs TRACE and OUT.svg");
    tvtrace("annotate t u", "annotate takes 1 file, not also u");
    tvtrace("timeline t o.svg --board 220", "timeline has no option --board");
    tvtrace("annotate t --codec zz", "--codec: zz is not a port of 1 to 4 hex digits");
    tvtrace("timeline t o.svg --rows 1000001", "--rows: 1000001 is not a number of rows from 0 to 1000000");
    tvtrace("timeline t o.svg --rows -1", "--rows: -1 is not a number of rows from 0 to 1000000");
    tvtrace("annotate t --rows 5", "annotate has no option --rows");

#ifdef TVDOS_BINARY
    Common(rows, TVDOS_BINARY, "tvdos");
    const auto tvdos = [&rows](std::string args, std::string what) {
        rows.push_back({TVDOS_BINARY, "tvdos", std::move(args), 2, "", Usage("tvdos", what)});
    };
    tvdos("", "no program named");
    tvdos("-x P.COM", "unknown option -x");
    tvdos("--segment 1 P.COM", "--segment: 1 is not a hex segment from 0900 to 9000");
    tvdos("--env X P.COM", "--env: X is not NAME=VALUE");
    tvdos("--drive", "--drive needs a value");
    tvdos("--drive . --drive . P.COM", "--drive: given twice");
    tvdos("--dos-version 5 P.COM", "--dos-version: 5 is not MAJOR.MINOR, as 3.30 or 6.22");
    tvdos("--dos-version 0.5 P.COM", "--dos-version: 0.5 is not MAJOR.MINOR, as 3.30 or 6.22");
    tvdos("--critical-error 3 P.COM", "--critical-error: 3 is not N,AH: the Nth read or write from 1, AH in hex");
    tvdos("--critical-error 0,38 P.COM", "--critical-error: 0,38 is not N,AH: the Nth read or write from 1, AH in hex");
    tvdos("--critical-error 1,380 P.COM",
          "--critical-error: 1,380 is not N,AH: the Nth read or write from 1, AH in hex");
    tvdos("--memory-manager emm P.COM", "--memory-manager: emm is not vds");
    // After the program's name every argument is the program's: --help too.
    rows.push_back({TVDOS_BINARY, "tvdos", "NOSUCH.COM --help", 2, "",
                    "tvdos: cannot read \"NOSUCH.COM\": No such file or directory\n"});
#endif
    return rows;
}

std::set<std::string> Entries(const std::string& dir) {
    std::set<std::string> names;
    if (DIR* d = opendir(dir.c_str())) {
        while (const dirent* e = readdir(d)) names.insert(e->d_name);
        closedir(d);
    }
    return names;
}

TEST(CommandLine, EveryProgramSpeaksTheSameLanguage) {
    for (const Row& row : Rows()) {
        TempDir dir;
        dir.write("TONEVALE.INI", DefaultSettings());
        dir.write("m.ini", "Clock=virtual\nOutput=null\n");
        const std::set<std::string> before = Entries(dir.path());
        ProgramOptions o;
        o.cwd = dir.path();
        o.env = {{"TONEVALE", dir.path()}, {"TONEVALE_MACHINE", dir.path() + "/m.ini"}, {"P", row.program}};
        o.shell_command = "exec \"$P\" " + row.args;
        const ProgramResult r = RunProgram(o);
        const std::string what = std::string(row.name) + " " + row.args;
        EXPECT_EQ(r.exit_status, row.status) << what << "\n" << r.err;
        if (row.whole_out) EXPECT_EQ(r.out, row.out) << what;
        else if (row.out.empty()) EXPECT_EQ(r.out, "") << what;
        else EXPECT_NE(r.out.find(row.out), std::string::npos) << what << "\n" << r.out;
        EXPECT_EQ(r.err, row.err) << what;
        EXPECT_EQ(Entries(dir.path()), before) << what << ": the run wrote a file";
    }
}

}  // namespace
}  // namespace tvtest
