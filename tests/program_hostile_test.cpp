// The program under hostile conditions: standard streams closed or
// non-blocking, files that cannot be written or that are the run's own
// inputs, endless settings and machine files, and every signal that ends a
// run. Nothing is lost and nothing fails silently.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <string>

#include "tests/support/run_program.h"

namespace tvtest {
namespace {

constexpr size_t kHalf = 2756;
const std::string kPrompt = "\tPress any key to Play the .WAV file, 'x' to exit ...\n";
const std::string kStopAndClose = "\nStopping Digital Audio DMA ...\nClosing Tonevale Driver ...\n";

// The output from the banner up to the first prompt, default settings.
std::string UpToPrompt(const std::string& name, const std::string& format) {
    return "\nTonevale Digital Audio Driver, DOS Real-Mode Version 3.50\n"
           "\nDetecting Tonevale ...\n"
           "\tTonevale Hardware Settings:\n\t\tBase/MIDI Port  330h\n\t\tMIDI IRQ        9\n"
           "\t\tWave Port       534h\n\t\tWave IRQ        7\n\t\tDMA Channel     1\n\n"
           "Opening Tonevale Driver ...\nOpening \"" +
           name + "\" ...\nReading .WAV File Header ...\n\tAudio Format: " + format +
           "\n\nStarting Digital Audio DMA ...\n" + kPrompt;
}

TEST(ProgramStreams, ClosedStandardStreamsAreNoFilesOfTheRun) {
    // Closed, a descriptor is taken by the next file opened: the console's
    // text then lands in the output, or the .WAV's bytes are read as keys.
    const std::string data = SampleData(kHalf + 10);
    {
        PlayerRun run;
        run.write("f.wav", WaveFile(22050, 8, 1, data));
        run.options().shell_command = "\"$TVPLAY\" f.wav >&-";
        ProgramResult result = run.run({}, "px");
        EXPECT_EQ(result.exit_status, 0) << result.err;
        EXPECT_EQ(result.out, "");
        WaveContents out = run.output();
        ASSERT_TRUE(out.ok) << "stdout closed: the output file is no .WAV file";
        EXPECT_EQ(CheckPlays(out.data, 0x80, data, 1), "");
        ASSERT_NO_FATAL_FAILURE(ExpectRestored(run, Ran::start));
    }
    {
        // No output file to take descriptor 0 first: the settings file and
        // the .WAV would. A closed stdin is at its end, which is "x".
        PlayerRun run;
        run.write("f.wav", WaveFile(22050, 8, 1, data));
        run.machine({{"Output", "null"}});
        run.options().shell_command = "\"$TVPLAY\" f.wav <&-";
        ProgramResult result = run.run({}, "");
        EXPECT_EQ(result.exit_status, 0) << result.err;
        EXPECT_EQ(result.out, UpToPrompt("f.wav", "mono, 8-bit, 22050 Hz") + kStopAndClose);
        ASSERT_NO_FATAL_FAILURE(ExpectRestored(run, Ran::start));
    }
    {
        PlayerRun run;
        run.write("f.wav", WaveFile(22050, 8, 1, data));
        run.options().shell_command = "\"$TVPLAY\" f.wav 2>&-";
        ProgramResult result = run.run({}, "px");
        EXPECT_EQ(result.exit_status, 0);
        EXPECT_EQ(result.out, UpToPrompt("f.wav", "mono, 8-bit, 22050 Hz") + kPrompt + kStopAndClose);
        WaveContents out = run.output();
        ASSERT_TRUE(out.ok) << "stderr closed: the output file is no .WAV file";
        EXPECT_EQ(CheckPlays(out.data, 0x80, data, 1), "");
    }
}

TEST(ProgramStreams, ANonBlockingStdinIsWaitedOn) {
    // Inherited O_NONBLOCK: a read with no key there yet fails with EAGAIN,
    // which is no end of the input.
    const std::string data = SampleData(kHalf + 10);
    for (bool terminal : {false, true}) {
        PlayerRun run;
        run.write("f.wav", WaveFile(22050, 8, 1, data));
        run.options().stdin_nonblocking = true;
        run.options().stdin_terminal = terminal;
        run.options().keep_stdin_open = true;
        run.options().signal_after_text = kPrompt;
        run.options().signal_delay_ms = 300;  // the program waits on an empty input by then
        run.options().action = [](ChildControl& child) { child.type("px"); };
        run.options().timeout_ms = 20000;
        ProgramResult result = run.run({"f.wav"}, "");
        EXPECT_FALSE(result.timed_out);
        EXPECT_EQ(result.exit_status, 0);
        EXPECT_EQ(result.out, UpToPrompt("f.wav", "mono, 8-bit, 22050 Hz") + kPrompt + kStopAndClose)
            << (terminal ? "terminal" : "pipe");
        WaveContents out = run.output();
        ASSERT_TRUE(out.ok);
        EXPECT_EQ(CheckPlays(out.data, 0x80, data, 1), "");
    }
}

TEST(ProgramBreak, ABreakWhileTheMachineComesUpEndsTheRunCleanly) {
    // The machine file is a pipe that the program waits on before anything
    // else: the break lands there, and is honoured once the run can end
    // through stop and close.
    PlayerRun run;
    run.write("f.wav", WaveFile(22050, 8, 1, SampleData(kHalf)));
    run.options().keep_stdin_open = true;
    run.options().shell_command =
        "m=$TONEVALE_MACHINE; mkfifo late.ini || exit 99; "
        "TONEVALE_MACHINE=late.ini \"$TVPLAY\" f.wav <&0 & pid=$!; "
        "sleep 0.3; kill -TERM $pid; cat \"$m\" > late.ini; wait $pid";
    ProgramResult result = run.run({}, "");
    EXPECT_EQ(result.exit_status, 0) << "143: killed by the signal";
    EXPECT_EQ(result.out, UpToPrompt("f.wav", "mono, 8-bit, 22050 Hz") + kStopAndClose);
    ASSERT_NO_FATAL_FAILURE(ExpectRestored(run, Ran::start));
}

TEST(ProgramWrites, AFailedWriteIsOneLineAndStatus74) {
    // The run itself goes on to its end, through stop and close; the first
    // failure is said once, naming the file and the reason.
    const std::string data = SampleData(4 * kHalf);
    struct Case {
        const char* what;
        std::vector<std::pair<std::string, std::string>> machine;
        std::string shell;  // a command around the program, or none
        std::string err;    // after "tvplay: "; the run's directory is DIR
    } cases[] = {
        {"output",
         {{"Output", "wav:/dev/full"}},
         "",
         "cannot write output file \"/dev/full\": No space left on device"},
        {"trace", {{"Trace", "/dev/full"}}, "", "cannot write trace file \"/dev/full\": No space left on device"},
        {"report", {{"Report", "/dev/full"}}, "", "cannot write report \"/dev/full\": No space left on device"},
        {"stdout", {}, "\"$TVPLAY\" f.wav >/dev/full", "cannot write standard output: No space left on device"},
        // 100 blocks of 512 bytes, less than three plays of this file.
        {"file size limit",
         {},
         "ulimit -f 100 && exec \"$TVPLAY\" f.wav",
         "cannot write output file \"DIR/out.wav\": File too large"},
    };
    for (const Case& c : cases) {
        PlayerRun run;
        run.write("f.wav", WaveFile(22050, 8, 1, data));
        run.machine(c.machine);
        run.options().shell_command = c.shell;
        ProgramResult result = run.run({"f.wav"}, "pppx");
        std::string err = "tvplay: " + c.err + "\n";
        if (const size_t at = err.find("DIR"); at != std::string::npos) err.replace(at, 3, run.dir());
        EXPECT_EQ(result.exit_status, 74) << c.what;
        EXPECT_EQ(result.err, err) << c.what;
        if (c.shell.empty()) {
            EXPECT_EQ(result.out,
                      UpToPrompt("f.wav", "mono, 8-bit, 22050 Hz") + kPrompt + kPrompt + kPrompt + kStopAndClose)
                << c.what;
        }
        if (c.what != std::string("report")) {
            ASSERT_NO_FATAL_FAILURE(ExpectRestored(run, Ran::start));
        }
    }
}

TEST(ProgramWrites, AnUnwritableReportIsRefusedBeforeTheStart) {
    PlayerRun run;
    run.machine({{"Report", run.dir() + "/no/such/dir/report.txt"}});
    ProgramResult result = run.run({"f.wav"}, "x");
    EXPECT_EQ(result.exit_status, 2);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err,
              "tvplay: cannot write report \"" + run.dir() + "/no/such/dir/report.txt\": No such file or directory\n");
}

TEST(ProgramFiles, AFileTheRunWritesMayNotBeOneItReadsOrWritesElsewhere) {
    // Compared by device and inode: links and other spellings of a path are
    // the same file. Devices such as /dev/null may be named twice.
    struct Case {
        std::vector<std::pair<std::string, std::string>> machine;
        std::vector<std::string> args;
        std::string err;  // after "tvplay: "; empty: the run goes ahead
    } cases[] = {
        {{{"Output", "wav:f.wav"}},
         {"f.wav"},
         "Output \"f.wav\" is the same file as the .WAV file to play \"f.wav\": refused, so that it is not "
         "overwritten"},
        {{{"Output", "wav:./sub/../f.wav"}},
         {"f.wav"},
         "Output \"./sub/../f.wav\" is the same file as the .WAV file to play \"f.wav\": refused, so that it is "
         "not overwritten"},
        {{{"Output", "wav:link.wav"}},
         {"f.wav"},
         "Output \"link.wav\" is the same file as the .WAV file to play \"f.wav\": refused, so that it is not "
         "overwritten"},
        {{{"Trace", "hard.wav"}},
         {"f.wav"},
         "Trace \"hard.wav\" is the same file as the .WAV file to play \"f.wav\": refused, so that it is not "
         "overwritten"},
        {{{"Output", "wav:tst8s22.wav"}},
         {},
         "Output \"tst8s22.wav\" is the same file as the .WAV file to play \"tst8s22.wav\": refused, so that it "
         "is not overwritten"},
        {{{"Report", "TONEVALE.INI"}},
         {"f.wav"},
         "Report \"TONEVALE.INI\" is the same file as the settings file \"DIR/TONEVALE.INI\": refused, so that it "
         "is not overwritten"},
        {{{"Trace", "machine.ini"}},
         {"f.wav"},
         "Trace \"machine.ini\" is the same file as the machine file \"DIR/machine.ini\": refused, so that it is "
         "not overwritten"},
        {{{"Input", "wav:f.wav"}, {"Output", "wav:f.wav"}},
         {"g.wav"},
         "Output \"f.wav\" is the same file as Input \"f.wav\": refused, so that it is not overwritten"},
        {{{"Trace", "DIR/out.wav"}},
         {"f.wav"},
         "Trace \"DIR/out.wav\" is the same file as Output \"DIR/out.wav\": refused, so that it is not "
         "overwritten"},
        {{{"Output", "wav:/dev/null"}, {"Trace", "/dev/null"}}, {"f.wav"}, ""},
    };
    const std::string wave = WaveFile(22050, 8, 1, SampleData(100));
    for (const Case& c : cases) {
        PlayerRun run;
        run.write("f.wav", wave);
        run.write("g.wav", wave);
        run.write("tst8s22.wav", wave);
        std::filesystem::create_directory(run.dir() + "/sub");
        std::filesystem::create_symlink("f.wav", run.dir() + "/link.wav");
        std::filesystem::create_hard_link(run.dir() + "/f.wav", run.dir() + "/hard.wav");
        auto machine = c.machine;
        for (auto& [key, value] : machine)
            if (const size_t at = value.find("DIR"); at != std::string::npos) value.replace(at, 3, run.dir());
        run.machine(machine);
        ProgramResult result = run.run(c.args, "x");
        std::string err = c.err;
        if (const size_t at = err.find("DIR"); at != std::string::npos) err.replace(at, 3, run.dir());
        if (const size_t at = err.find("DIR"); at != std::string::npos) err.replace(at, 3, run.dir());
        if (err.empty()) {
            EXPECT_EQ(result.exit_status, 0) << result.err;
            EXPECT_EQ(result.err, "");
        } else {
            EXPECT_EQ(result.exit_status, 2) << err;
            EXPECT_EQ(result.out, "") << err;
            EXPECT_EQ(result.err, "tvplay: " + err + "\n");
        }
        for (const char* name : {"f.wav", "g.wav", "tst8s22.wav"})
            EXPECT_EQ(ReadWholeFile(run.dir() + "/" + name), wave) << name << " was overwritten: " << err;
        EXPECT_EQ(ReadWholeFile(run.dir() + "/TONEVALE.INI"), DefaultSettings());
    }
}

TEST(ProgramSignals, EverySignalThatEndsARunPutsTheTerminalBack) {
    struct Case {
        int number;
        const char* name;
        bool as_break;  // else the signal keeps its meaning: the program dies of it
    } cases[] = {
        {SIGUSR1, "SIGUSR1", true},     {SIGUSR2, "SIGUSR2", true}, {SIGALRM, "SIGALRM", true},
        {SIGVTALRM, "SIGVTALRM", true}, {SIGPROF, "SIGPROF", true}, {SIGXCPU, "SIGXCPU", true},
        {SIGQUIT, "SIGQUIT", false},
    };
    for (const Case& c : cases) {
        PlayerRun run;
        run.write("f.wav", WaveFile(22050, 8, 1, SampleData(kHalf)));
        run.options().stdin_terminal = true;
        run.options().signal_after_text = kPrompt;
        run.options().signal_delay_ms = 100;  // the terminal is raw by then
        run.options().signal = c.number;
        run.options().timeout_ms = 20000;
        ProgramResult result = run.run({"f.wav"}, "");
        ASSERT_TRUE(result.signal_sent) << c.name;
        EXPECT_FALSE(result.timed_out) << c.name;
        EXPECT_TRUE(result.terminal_restored) << c.name;
        if (c.as_break) {
            EXPECT_EQ(result.exit_status, 0) << c.name;
            EXPECT_EQ(result.out, UpToPrompt("f.wav", "mono, 8-bit, 22050 Hz") + kStopAndClose) << c.name;
            ASSERT_NO_FATAL_FAILURE(ExpectRestored(run, Ran::start));
        } else {
            EXPECT_EQ(result.term_signal, c.number) << c.name;
        }
    }
}

// Polls until the terminal's settings are as found (or not), for up to 5 s.
bool TerminalBecomes(ChildControl& child, bool as_found) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (child.terminal_as_found() != as_found) {
        if (std::chrono::steady_clock::now() > until) return false;
        usleep(10000);
    }
    return true;
}

TEST(ProgramSignals, SuspendedTheTerminalIsAsFoundAndRawAgainOnContinue) {
    PlayerRun run;
    run.write("f.wav", WaveFile(22050, 8, 1, SampleData(kHalf)));
    run.options().stdin_terminal = true;
    run.options().keep_stdin_open = true;
    run.options().signal_after_text = kPrompt;
    run.options().signal_delay_ms = 100;
    run.options().timeout_ms = 20000;
    run.options().own_process_group = true;
    bool stopped = false, as_found_while_stopped = false, raw_after_continue = false;
    run.options().action = [&](ChildControl& child) {
        kill(child.pid, SIGTSTP);
        // Polled, so that a stop that never comes fails the test, not hangs it.
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        int status = 0;
        while (!stopped && std::chrono::steady_clock::now() < until) {
            stopped = waitpid(child.pid, &status, WUNTRACED | WNOHANG) == child.pid && WIFSTOPPED(status);
            if (!stopped) usleep(10000);
        }
        as_found_while_stopped = child.terminal_as_found();
        kill(child.pid, SIGCONT);
        raw_after_continue = TerminalBecomes(child, false);
        child.type("x");
    };
    ProgramResult result = run.run({"f.wav"}, "");
    EXPECT_TRUE(stopped);
    EXPECT_TRUE(as_found_while_stopped);
    EXPECT_TRUE(raw_after_continue);
    EXPECT_FALSE(result.timed_out);
    EXPECT_EQ(result.exit_status, 0);
    EXPECT_TRUE(result.terminal_restored);
    EXPECT_EQ(result.out, UpToPrompt("f.wav", "mono, 8-bit, 22050 Hz") + kStopAndClose);
}

TEST(ProgramSettings, AnEndlessOrStalledSettingsFileEndsDetection) {
    const std::string not_found =
        "\nTonevale Digital Audio Driver, DOS Real-Mode Version 3.50\n"
        "\nDetecting Tonevale ...\n\t\aTonevale Board Not Found\n\n";
    {
        // An endless file: given up at its size limit.
        PlayerRun run;
        std::filesystem::remove(run.dir() + "/TONEVALE.INI");
        std::filesystem::create_symlink("/dev/zero", run.dir() + "/TONEVALE.INI");
        run.options().timeout_ms = 20000;
        ProgramResult result = run.run({}, "");
        EXPECT_FALSE(result.timed_out);
        EXPECT_EQ(result.exit_status, 255);
        EXPECT_EQ(result.out, not_found);
    }
    {
        // A pipe that never delivers: the break ends the wait for it.
        PlayerRun run;
        const std::string fifo = run.dir() + "/TONEVALE.INI";
        std::filesystem::remove(fifo);
        ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
        int writer = open(fifo.c_str(), O_RDWR | O_CLOEXEC);
        ASSERT_GE(writer, 0);
        run.options().signal_after_text = "Detecting Tonevale ...\n";
        run.options().signal_delay_ms = 200;
        run.options().signal = SIGINT;
        run.options().timeout_ms = 20000;
        ProgramResult result = run.run({}, "");
        close(writer);
        EXPECT_TRUE(result.signal_sent);
        EXPECT_FALSE(result.timed_out);
        EXPECT_EQ(result.exit_status, 255);
        EXPECT_EQ(result.out, not_found);
    }
}

}  // namespace
}  // namespace tvtest
