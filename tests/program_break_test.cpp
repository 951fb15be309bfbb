// The ways a run ends besides "x": a board whose wave interrupt never comes,
// a break request (SIGINT, SIGTERM, SIGHUP) at the key wait or during a play,
// and a terminal, which must be left as it was found.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <string>

#include "tests/support/run_program.h"

namespace tvtest {
namespace {

constexpr size_t kHalf = 2756;
const std::string kPrompt = "\tPress any key to Play the .WAV file, 'x' to exit ...\n";
const std::string kStopAndClose = "\nStopping Digital Audio DMA ...\nClosing Tonevale Driver ...\n";
const std::string kNoInterrupt = "\t\aNo Wave Interrupt From Tonevale Board\n\n";

// The output from the banner up to the first prompt.
std::string UpToPrompt(const std::string& settings_report, const std::string& name, const std::string& format) {
    return "\nTonevale Digital Audio Driver, DOS Real-Mode Version 3.50\n"
           "\nDetecting Tonevale ...\n" +
           settings_report + "Opening Tonevale Driver ...\nOpening \"" + name +
           "\" ...\nReading .WAV File Header ...\n\tAudio Format: " + format + "\n\nStarting Digital Audio DMA ...\n" +
           kPrompt;
}

std::string SettingsReport(int wave_irq, int dma) {
    return "\tTonevale Hardware Settings:\n\t\tBase/MIDI Port  330h\n\t\tMIDI IRQ        9\n"
           "\t\tWave Port       534h\n\t\tWave IRQ        " +
           std::to_string(wave_irq) + "\n\t\tDMA Channel     " + std::to_string(dma) + "\n\n";
}

const char* SignalName(int number) { return number == SIGINT ? "SIGINT" : number == SIGTERM ? "SIGTERM" : "SIGHUP"; }

TEST(ProgramWait, NoWaveInterruptEndsThePlayAfterItsBound) {
    struct Case {
        const char* what;
        std::string settings;
        std::vector<std::pair<std::string, std::string>> machine;
    } cases[] = {
        {"class 2 board jumpered to IRQ 7, settings say 5",
         "Product=p\nPort=330\nWavePort=534\nIRQ=9\nSBIRQ=5\nDMA=1\n",
         {{"BoardClass", "2"}, {"WaveIrq", "7"}, {"Dma", "1"}}},
        {"a board of the other family routes code 1 to IRQ 7",
         "Product=p\nPort=330\nWavePort=534\nIRQ=9\nSBIRQ=5\nDMA=1\n",
         {{"BoardFamily", "alt"}}},
    };
    for (const Case& c : cases) {
        PlayerRun run;
        run.settings(c.settings);
        run.machine(c.machine);
        run.write("f.wav", WaveFile(22050, 8, 1, SampleData(3 * kHalf)));
        ProgramResult result = run.run({"f.wav"}, "p");
        EXPECT_EQ(result.out,
                  UpToPrompt(SettingsReport(5, 1), "f.wav", "mono, 8-bit, 22050 Hz") + kNoInterrupt + kStopAndClose)
            << c.what;
        EXPECT_EQ(result.exit_status, 0) << c.what;
        ASSERT_NO_FATAL_FAILURE(ExpectRestored(run, Ran::start, 1));
        // The codec did play, to the other line: its interrupts went unanswered.
        std::optional<Report> report = run.report();
        ASSERT_TRUE(report.has_value());
        EXPECT_GT(ReportLine(*report, "codec.frames").second, 0u) << c.what;
    }
}

TEST(ProgramBreak, AtTheKeyWaitTheRunStopsAndClosesWithStatus0) {
    for (int number : {SIGINT, SIGTERM, SIGHUP}) {
        PlayerRun run;
        run.write("f.wav", WaveFile(22050, 8, 2, SampleData(kHalf)));
        run.options().keep_stdin_open = true;  // no key ever comes
        run.options().signal_after_text = kPrompt;
        run.options().signal = number;
        ProgramResult result = run.run({"f.wav"}, "");
        ASSERT_TRUE(result.signal_sent) << SignalName(number);
        EXPECT_EQ(result.out, UpToPrompt(SettingsReport(7, 1), "f.wav", "stereo, 8-bit, 22050 Hz") + kStopAndClose)
            << SignalName(number);
        EXPECT_EQ(result.exit_status, 0) << SignalName(number);
        EXPECT_EQ(result.term_signal, 0) << SignalName(number);
        ASSERT_NO_FATAL_FAILURE(ExpectRestored(run, Ran::start, 1));
    }
}

TEST(ProgramBreak, DuringAPlayTheRestIsCutAndTheMachineRestored) {
    // On the host's clock the play of eight seconds spends its time waiting
    // for free halves, and the break must end that wait, not the whole file.
    const std::string data = SampleData(8 * 11025);
    for (int number : {SIGINT, SIGTERM}) {
        PlayerRun run;
        run.machine({{"Clock", "realtime"}});
        run.write("long.wav", WaveFile(11025, 8, 1, data));
        run.options().keep_stdin_open = true;
        run.options().signal_after_text = kPrompt;
        run.options().signal_delay_ms = 1300;  // two silent halves and two of data: 1 s
        run.options().signal = number;
        ProgramResult result = run.run({"long.wav"}, "p");
        ASSERT_TRUE(result.signal_sent) << SignalName(number);
        EXPECT_EQ(result.out, UpToPrompt(SettingsReport(7, 1), "long.wav", "mono, 8-bit, 11025 Hz") + kStopAndClose)
            << SignalName(number);
        EXPECT_EQ(result.exit_status, 0) << SignalName(number);
        ASSERT_NO_FATAL_FAILURE(ExpectRestored(run, Ran::start, 1));

        // The play had begun, and stopped long before the end of the data.
        WaveContents out = run.output();
        ASSERT_TRUE(out.ok);
        EXPECT_NE(out.data.find(data.substr(0, kHalf)), std::string::npos) << SignalName(number);
        EXPECT_LT(out.data.size(), 2 * kHalf + data.size() / 2) << SignalName(number);
    }
}

TEST(ProgramBreak, WhileAReadIsBlockedTheBreakIsNoReadError) {
    // The .WAV file is a pipe that delivers its header and a few bytes, then
    // nothing: the play waits inside its read until the signal comes.
    for (int number : {SIGINT, SIGTERM}) {
        PlayerRun run;
        const std::string fifo = run.dir() + "/slow.wav";
        ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
        int writer = open(fifo.c_str(), O_RDWR | O_CLOEXEC);  // never blocks on Linux
        ASSERT_GE(writer, 0);
        const std::string start = WaveFile(22050, 8, 1, SampleData(100));
        ASSERT_EQ(write(writer, start.data(), start.size()), static_cast<ssize_t>(start.size()));
        run.options().keep_stdin_open = true;
        run.options().signal_after_text = kPrompt;
        run.options().signal_delay_ms = 100;
        run.options().signal = number;
        ProgramResult result = run.run({"slow.wav"}, "p");
        close(writer);
        ASSERT_TRUE(result.signal_sent) << SignalName(number);
        EXPECT_EQ(result.out, UpToPrompt(SettingsReport(7, 1), "slow.wav", "mono, 8-bit, 22050 Hz") + kStopAndClose)
            << SignalName(number);
        EXPECT_EQ(result.exit_status, 0) << SignalName(number);
        ASSERT_NO_FATAL_FAILURE(ExpectRestored(run, Ran::start, 1));
    }
}

TEST(ProgramBreak, OutputThatNobodyReadsEndsTheRunAsABreak) {
    // The reader of stdout goes away after one byte; the next message the
    // program writes raises SIGPIPE, which ends the run through stop and close
    // instead of killing it with the board left running.
    const int keys = 300;
    PlayerRun run;
    run.write("f.wav", WaveFile(22050, 8, 2, SampleData(100)));
    run.options().shell_command = "\"$TVPLAY\" f.wav | head -c 1";
    ProgramResult result = run.run({}, std::string(keys, 'p'));
    EXPECT_EQ(result.exit_status, 0);
    EXPECT_EQ(result.out, "\n");
    ASSERT_NO_FATAL_FAILURE(ExpectRestored(run, Ran::start, 1));
    WaveContents out = run.output();
    ASSERT_TRUE(out.ok);
    EXPECT_LT(out.data.size() / (4 * kHalf), static_cast<size_t>(keys)) << "every key was played";
}

TEST(ProgramTerminal, KeysFromATerminalAndTheTerminalLeftAsFound) {
    struct Case {
        const char* what;
        std::string keys;
        int plays;
    } cases[] = {
        {"F1 is two presses", "\x1bOPx", 2},
        {"Escape then x",
         "\x1b"
         "x",
         1},
        {"Down, Enter", "\x1b[B\rx", 3},
    };
    const std::string data = SampleData(kHalf + 10);
    for (const Case& c : cases) {
        PlayerRun run;
        run.write("f.wav", WaveFile(22050, 8, 2, data));
        run.options().stdin_terminal = true;
        run.options().timeout_ms = 20000;
        ProgramResult result = run.run({"f.wav"}, c.keys);
        EXPECT_FALSE(result.timed_out) << c.what;
        EXPECT_EQ(result.exit_status, 0) << c.what;
        EXPECT_TRUE(result.terminal_restored) << c.what;
        WaveContents out = run.output();
        ASSERT_TRUE(out.ok) << c.what;
        EXPECT_EQ(CheckPlays(out.data, 0x80, data, c.plays), "") << c.what;
    }
}

TEST(ProgramTerminal, ABreakAtTheKeyWaitLeavesTheTerminalAsFound) {
    PlayerRun run;
    run.write("f.wav", WaveFile(22050, 8, 2, SampleData(100)));
    run.options().stdin_terminal = true;
    run.options().signal_after_text = kPrompt;
    run.options().signal_delay_ms = 100;  // the terminal is raw by then
    run.options().signal = SIGINT;
    ProgramResult result = run.run({"f.wav"}, "");
    ASSERT_TRUE(result.signal_sent);
    EXPECT_EQ(result.exit_status, 0);
    EXPECT_TRUE(result.terminal_restored);
    EXPECT_NE(result.out.find(kPrompt + kStopAndClose), std::string::npos) << result.out;
    ASSERT_NO_FATAL_FAILURE(ExpectRestored(run, Ran::start, 1));
}

}  // namespace
}  // namespace tvtest
