// Runs build/tvplay as a child process, the way a user or a script does, and
// gives back everything it said and how it ended. Also the small file tools
// that process tests need: .WAV files written and read back, machine files,
// and the machine's report.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tests/support/driver_reset.h"

namespace tvtest {

// What a test may do to a running program (ProgramOptions::action).
struct ChildControl {
    pid_t pid = -1;
    // With stdin_terminal: the terminal's settings equal those before the run.
    std::function<bool()> terminal_as_found;
    // Types bytes into the terminal (stdin_terminal) or the stdin pipe.
    std::function<void(const std::string&)> type;
};

struct ProgramOptions {
    std::vector<std::string> args;  // after the program's own name
    // When set, /bin/sh runs this instead, with TVPLAY naming the program
    // (for pipelines); args are then ignored.
    std::string shell_command;
    // Set (a value) or unset (nullopt) on top of the test's environment, from
    // which TONEVALE and TONEVALE_MACHINE are always removed first.
    std::map<std::string, std::optional<std::string>> env;
    std::string cwd;               // empty: the test's own
    std::string stdin_bytes;       // fed to the program's stdin, a pipe
    bool keep_stdin_open = false;  // leave the pipe open after the bytes (a key wait then blocks)
    // stdin is a pseudo-terminal instead, into which stdin_bytes are typed;
    // it never reaches its end, so the keys or a signal must end the run.
    bool stdin_terminal = false;
    bool stdin_nonblocking = false;  // O_NONBLOCK on the program's end of its stdin pipe
    // Once stdout holds this text (and signal_delay_ms later), send signal, once,
    // or run action instead when it is set.
    std::string signal_after_text;
    int signal = 0;
    int signal_delay_ms = 0;
    std::function<void(ChildControl&)> action;
    // The program in a process group of its own, whose parent, the test, is
    // in the same session: a stop signal stops it even where the test's own
    // group is orphaned (a CI runner's, a detached job's), in which the
    // kernel discards it.
    bool own_process_group = false;
    int timeout_ms = 60000;  // then the program is killed and timed_out set
};

struct ProgramResult {
    std::string out;
    std::string err;
    int exit_status = -1;  // 0..255 when the program exited
    int term_signal = 0;   // the signal that ended it, if one did
    bool signal_sent = false;
    bool timed_out = false;
    // With stdin_terminal: the terminal's settings after the run equal those before.
    bool terminal_restored = false;
    long max_rss_kb = 0;  // the program's largest resident memory
};

// The path of the program under test.
std::string ProgramPath();
// A file of the source tree, e.g. "examples/TONEVALE.INI".
std::string SourcePath(const std::string& relative);

ProgramResult RunProgram(const ProgramOptions& options);

// A plain 44-byte PCM header followed by data; format_tag 1 is PCM.
std::string WaveFile(uint32_t rate, uint16_t bits, uint16_t channels, std::string_view data, uint16_t format_tag = 1);

// Data bytes that are never the silence byte of either sample size and that
// differ from one half-block to the next, so misplaced halves show.
std::string SampleData(size_t length, uint32_t seed = 1);

// A .WAV file as the machine writes its output: the 44-byte header split out.
struct WaveContents {
    bool ok = false;
    uint32_t rate = 0;
    uint16_t channels = 0;
    uint16_t bits = 0;
    std::string data;
};
WaveContents ReadWave(const std::string& path);

std::string ReadWholeFile(const std::string& path);

// Checks the machine's output of a run of `plays` plays of data: two silent
// halves before the first, each play's data completed to a whole half with
// silence, two silent halves between plays, and after the last only silence,
// ending within the half that followed the last one taken (3 + data/2756
// halves are taken per play). Empty when it holds, else what is wrong.
std::string CheckPlays(const std::string& output, uint8_t silence, const std::string& data, int plays);

// One machine-file line per entry, "Key=Value".
std::string MachineFile(const std::vector<std::pair<std::string, std::string>>& lines);

// The report: name -> (initial, final).
using Report = std::map<std::string, std::pair<uint32_t, uint32_t>>;
std::optional<Report> ReadReport(const std::string& path);
// The lines of the report's "[findings]" section: "<ns> <rule> <what>".
std::vector<std::string> ReadFindings(const std::string& path);

// How far a run went: open and close alone, or a start between them.
enum class Ran { open, start };

// The report's lines whose two values differ although the driver's close puts
// them back: empty when the machine was restored. dma_channel is the channel
// that the run used: its mask is set by open, and its other registers by
// start, which close leaves.
std::vector<std::string> UnrestoredLines(const Report& report, int dma_channel, Ran ran = Ran::start);
// The report of two snapshots of a machine.
Report ReportOf(const sim::Snapshot& before, const sim::Snapshot& after);

// The settings of the built-in machine, as examples/TONEVALE.INI has them.
std::string DefaultSettings();

// One run of the program in a directory of its own: TONEVALE.INI (default
// settings unless replaced), a machine file (the built-in machine on the
// virtual clock with Output and Report in the directory, then the given
// lines, which may replace them), any other files the test writes;
// TONEVALE and TONEVALE_MACHINE name them, and the directory is the
// program's working directory.
class PlayerRun {
public:
    PlayerRun();
    const std::string& dir() const { return dir_.path(); }
    std::string write(const std::string& name, std::string_view bytes) const { return dir_.write(name, bytes); }
    void settings(std::string_view ini) const { dir_.write("TONEVALE.INI", ini); }
    void machine(const std::vector<std::pair<std::string, std::string>>& lines) { machine_lines_ = lines; }
    // The machine file without its Report line.
    void leave_out_report() { with_report_ = false; }
    // What TONEVALE says (nullopt: unset); the run's directory unless told.
    void settings_variable(std::optional<std::string> value) {
        settings_variable_ = std::move(value);
        settings_variable_set_ = true;
    }
    ProgramOptions& options() { return options_; }

    ProgramResult run(const std::vector<std::string>& args, const std::string& keys);
    WaveContents output() const { return ReadWave(dir() + "/out.wav"); }
    std::optional<Report> report() const { return ReadReport(dir() + "/report.txt"); }

private:
    TempDir dir_;
    std::vector<std::pair<std::string, std::string>> machine_lines_;
    bool with_report_ = true;
    std::optional<std::string> settings_variable_;
    bool settings_variable_set_ = false;
    ProgramOptions options_;
};

// (initial, final) of name in report; where the report has no such line, a
// failure that names it, and (0, 0).
std::pair<uint32_t, uint32_t> ReportLine(const Report& report, const std::string& name);

// The machine was put back: the report shows every register, mask and vector
// that the driver changed as it found them (UnrestoredLines), the pin
// control's interrupt enable clear, and, after a start, that the run reached
// the codec (its register 9 is not as at power-on). The run's form fails fatally without a report:
// call it through ASSERT_NO_FATAL_FAILURE.
void ExpectRestored(const Report& report, Ran ran, int dma_channel = 1);
void ExpectRestored(const PlayerRun& run, Ran ran, int dma_channel = 1);

}  // namespace tvtest
