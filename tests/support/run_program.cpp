#include "tests/support/run_program.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include "audio/wav_header.h"

extern char** environ;

namespace tvtest {

namespace {

using Clock = std::chrono::steady_clock;

std::vector<std::string> ChildEnvironment(const ProgramOptions& options) {
    std::map<std::string, std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
        std::string entry = *e;
        size_t eq = entry.find('=');
        if (eq != std::string::npos) env[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
    env.erase("TONEVALE");
    env.erase("TONEVALE_MACHINE");
    for (const auto& [name, value] : options.env) {
        if (value) env[name] = *value;
        else env.erase(name);
    }
    std::vector<std::string> out;
    for (const auto& [name, value] : env) out.push_back(name + "=" + value);
    return out;
}

std::vector<char*> Pointers(std::vector<std::string>& strings) {
    std::vector<char*> out;
    for (std::string& s : strings) out.push_back(s.data());
    out.push_back(nullptr);
    return out;
}

// Only async-signal-safe calls between fork and exec.
[[noreturn]] void ExecChild(const ProgramOptions& options, int in, int out, int err, char** argv, char** envp) {
    if (dup2(in, STDIN_FILENO) < 0 || dup2(out, STDOUT_FILENO) < 0 || dup2(err, STDERR_FILENO) < 0) _exit(126);
    if (!options.cwd.empty() && chdir(options.cwd.c_str()) != 0) _exit(126);
    // The program starts as from a shell: every signal at its default and
    // none blocked, whatever the test runner inherited; and no core files.
    for (int number = 1; number < NSIG; ++number)
        if (number != SIGKILL && number != SIGSTOP) signal(number, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    const rlimit no_core{0, 0};
    setrlimit(RLIMIT_CORE, &no_core);
    if (options.own_process_group) setpgid(0, 0);
    execve(argv[0], argv, envp);
    _exit(127);
}

struct Pipes {
    int in[2] = {-1, -1};
    int out[2] = {-1, -1};
    int err[2] = {-1, -1};
    bool open() { return pipe2(in, O_CLOEXEC) == 0 && pipe2(out, O_CLOEXEC) == 0 && pipe2(err, O_CLOEXEC) == 0; }
};

void CloseFd(int& fd) {
    if (fd >= 0) close(fd);
    fd = -1;
}

// Drains what a pipe has; false once it is at its end.
bool Drain(int fd, std::string& into) {
    char buffer[4096];
    ssize_t got = read(fd, buffer, sizeof buffer);
    if (got > 0) {
        into.append(buffer, static_cast<size_t>(got));
        return true;
    }
    return got < 0 && (errno == EINTR || errno == EAGAIN);
}

class Supervisor {
public:
    // echo: the terminal's master side, whose output (the echo of what is
    // typed before the program turns echo off) is read and dropped.
    Supervisor(const ProgramOptions& options, pid_t child, int in, int out, int err, int echo,
               std::function<bool()> terminal_as_found)
        : options_(options),
          child_(child),
          in_(in),
          out_(out),
          err_(err),
          echo_(echo),
          terminal_as_found_(std::move(terminal_as_found)),
          start_(Clock::now()) {
        fcntl(in_, F_SETFL, O_NONBLOCK);
        if (options_.stdin_bytes.empty() && !options_.keep_stdin_open) CloseFd(in_);
    }

    void run(ProgramResult& result) {
        while (out_ >= 0 || err_ >= 0) {
            poll_once(result);
            maybe_signal(result);
            if (elapsed_ms() > options_.timeout_ms) {
                kill(child_, SIGKILL);
                result.timed_out = true;
                break;
            }
        }
        CloseFd(in_);
        CloseFd(out_);
        CloseFd(err_);
    }

private:
    long elapsed_ms() const {
        return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start_).count());
    }

    void poll_once(ProgramResult& result) {
        bool feeding = in_ >= 0 && written_ < options_.stdin_bytes.size();
        pollfd fds[4] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}, {echo_, POLLIN, 0}, {feeding ? in_ : -1, POLLOUT, 0}};
        if (poll(fds, 4, 10) <= 0) return;
        if (echo_ >= 0 && (fds[2].revents & (POLLIN | POLLHUP | POLLERR))) {
            std::string dropped;
            if (!Drain(echo_, dropped)) echo_ = -1;  // the caller owns and closes it
        }
        if (out_ >= 0 && (fds[0].revents & (POLLIN | POLLHUP)) && !Drain(out_, result.out)) CloseFd(out_);
        if (err_ >= 0 && (fds[1].revents & (POLLIN | POLLHUP)) && !Drain(err_, result.err)) CloseFd(err_);
        if (feeding && (fds[3].revents & (POLLOUT | POLLERR | POLLHUP))) feed_stdin();
    }

    void feed_stdin() {
        const std::string& bytes = options_.stdin_bytes;
        ssize_t put = write(in_, bytes.data() + written_, bytes.size() - written_);
        if (put > 0) written_ += static_cast<size_t>(put);
        else if (put < 0 && errno != EAGAIN && errno != EINTR)
            written_ = bytes.size();  // the program closed its end; nothing more goes in
        if (written_ == bytes.size() && !options_.keep_stdin_open) CloseFd(in_);
    }

    void maybe_signal(ProgramResult& result) {
        if ((options_.signal == 0 && !options_.action) || result.signal_sent || options_.signal_after_text.empty())
            return;
        if (!seen_text_) {
            if (result.out.find(options_.signal_after_text) == std::string::npos) return;
            seen_text_ = true;
            seen_at_ = Clock::now();
        }
        if (Clock::now() - seen_at_ < std::chrono::milliseconds(options_.signal_delay_ms)) return;
        result.signal_sent = true;
        if (!options_.action) {
            kill(child_, options_.signal);
            return;
        }
        ChildControl control;
        control.pid = child_;
        control.terminal_as_found = terminal_as_found_;
        control.type = [this](const std::string& bytes) {
            if (in_ >= 0) (void)!write(in_, bytes.data(), bytes.size());
        };
        options_.action(control);
    }

    const ProgramOptions& options_;
    pid_t child_;
    int in_;
    int out_;
    int err_;
    int echo_;
    std::function<bool()> terminal_as_found_;
    Clock::time_point start_;
    size_t written_ = 0;
    bool seen_text_ = false;
    Clock::time_point seen_at_{};
};

}  // namespace

std::string ProgramPath() { return TVPLAY_BINARY; }

std::string SourcePath(const std::string& relative) { return std::string(TVPLAY_SOURCE_DIR) + "/" + relative; }

namespace {

struct Terminal {
    int master = -1;
    int slave = -1;
    termios before{};
    bool open() {
        master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        char name[128];
        if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0 || ptsname_r(master, name, sizeof name) != 0)
            return false;
        slave = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
        return slave >= 0 && tcgetattr(slave, &before) == 0;
    }
    bool unchanged() const {
        termios after{};
        return tcgetattr(slave, &after) == 0 && after.c_iflag == before.c_iflag && after.c_oflag == before.c_oflag &&
               after.c_cflag == before.c_cflag && after.c_lflag == before.c_lflag &&
               std::memcmp(after.c_cc, before.c_cc, sizeof after.c_cc) == 0;
    }
    ~Terminal() {
        CloseFd(master);
        CloseFd(slave);
    }
};

}  // namespace

ProgramResult RunProgram(const ProgramOptions& options) {
    ProgramResult result;
    std::vector<std::string> argStrings{ProgramPath()};
    argStrings.insert(argStrings.end(), options.args.begin(), options.args.end());
    std::vector<std::string> envStrings = ChildEnvironment(options);
    if (!options.shell_command.empty()) {
        argStrings = {"/bin/sh", "-c", options.shell_command};
        envStrings.push_back("TVPLAY=" + ProgramPath());
    }
    std::vector<char*> argv = Pointers(argStrings);
    std::vector<char*> envp = Pointers(envStrings);

    // A program that ends before it has read its input must not end the test.
    std::signal(SIGPIPE, SIG_IGN);
    Pipes pipes;
    Terminal terminal;
    if (!pipes.open() || (options.stdin_terminal && !terminal.open())) {
        result.err = "cannot make the program's stdin, stdout and stderr";
        return result;
    }
    if (options.stdin_terminal) {
        // The keys go to the terminal; the pipe's ends are not used.
        CloseFd(pipes.in[0]);
        CloseFd(pipes.in[1]);
        pipes.in[0] = terminal.slave;
        pipes.in[1] = dup(terminal.master);
        fcntl(pipes.in[1], F_SETFD, FD_CLOEXEC);
    }
    if (options.stdin_nonblocking) fcntl(pipes.in[0], F_SETFL, fcntl(pipes.in[0], F_GETFL) | O_NONBLOCK);
    pid_t child = fork();
    if (child == 0) ExecChild(options, pipes.in[0], pipes.out[1], pipes.err[1], argv.data(), envp.data());
    if (child > 0 && options.own_process_group)
        setpgid(child, child);                     // also here, so that it holds before the first signal
    if (options.stdin_terminal) pipes.in[0] = -1;  // the terminal keeps its slave side open to look at it afterwards
    CloseFd(pipes.in[0]);
    CloseFd(pipes.out[1]);
    CloseFd(pipes.err[1]);
    if (child < 0) {
        CloseFd(pipes.in[1]);
        CloseFd(pipes.out[0]);
        CloseFd(pipes.err[0]);
        result.err = "fork failed";
        return result;
    }
    std::function<bool()> as_found = [&terminal] { return terminal.unchanged(); };
    Supervisor(options, child, pipes.in[1], pipes.out[0], pipes.err[0], terminal.master, as_found).run(result);

    int status = 0;
    struct rusage usage {};
    while (wait4(child, &status, 0, &usage) < 0 && errno == EINTR) {}
    result.max_rss_kb = usage.ru_maxrss;
    if (options.stdin_terminal) result.terminal_restored = terminal.unchanged();
    if (WIFEXITED(status)) result.exit_status = WEXITSTATUS(status);
    else if (WIFSIGNALED(status)) result.term_signal = WTERMSIG(status);
    return result;
}

std::string WaveFile(uint32_t rate, uint16_t bits, uint16_t channels, std::string_view data, uint16_t format_tag) {
    audio::WavHeader h;
    h.format_tag = format_tag;
    h.channels = channels;
    h.rate = rate;
    h.bits = bits;
    h.data_bytes = static_cast<uint32_t>(data.size());
    const auto header = audio::encode_wav_header(h);
    std::string out(header.begin(), header.end());
    out.append(data);
    return out;
}

std::string SampleData(size_t length, uint32_t seed) {
    std::string out(length, '\0');
    uint32_t state = seed * 2654435761u + 12345u;
    for (size_t i = 0; i < length; ++i) {
        state = state * 1103515245u + 12345u;
        uint8_t byte = static_cast<uint8_t>(state >> 24);
        if (byte == 0x00 || byte == 0x80) byte ^= 0x11;
        out[i] = static_cast<char>(byte);
    }
    return out;
}

std::string ReadWholeFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

// The canonical file the machine writes: the 44-byte header, the data, and
// the pad byte of odd data.
WaveContents ReadWave(const std::string& path) {
    WaveContents wave;
    const std::string bytes = ReadWholeFile(path);
    audio::WavLayout layout;
    if (audio::walk_wav(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), layout) != audio::WavWalk::ok ||
        layout.data_offset != audio::kWavHeaderBytes)
        return wave;
    wave.channels = layout.channels;
    wave.rate = layout.rate;
    wave.bits = layout.bits;
    const size_t size = layout.data_size;
    wave.ok = bytes.size() == audio::kWavHeaderBytes + size + (size & 1);
    wave.data = bytes.substr(audio::kWavHeaderBytes, size);
    return wave;
}

namespace {

constexpr size_t kHalf = 2756;

std::string FirstDifference(const std::string& got, const std::string& want) {
    size_t at = 0;
    while (at < got.size() && at < want.size() && got[at] == want[at]) ++at;
    char text[160];
    std::snprintf(text, sizeof text, "output differs at byte %zu (half %zu + %zu): %02x, expected %02x", at, at / kHalf,
                  at % kHalf, at < got.size() ? static_cast<unsigned>(static_cast<uint8_t>(got[at])) : 0u,
                  at < want.size() ? static_cast<unsigned>(static_cast<uint8_t>(want[at])) : 0u);
    return text;
}

}  // namespace

std::string CheckPlays(const std::string& output, uint8_t silence, const std::string& data, int plays) {
    const std::string quiet_half(kHalf, static_cast<char>(silence));
    const std::string pad(kHalf - data.size() % kHalf, static_cast<char>(silence));
    std::string want;
    if (plays > 0) want = quiet_half + quiet_half;
    for (int i = 0; i < plays; ++i) want += data + pad + (i + 1 < plays ? quiet_half + quiet_half : "");
    if (output.size() < want.size())
        return "output of " + std::to_string(output.size()) + " bytes is shorter than the " +
               std::to_string(want.size()) + " expected; " + FirstDifference(output, want);
    if (output.compare(0, want.size(), want) != 0) return FirstDifference(output, want);
    size_t noisy = output.find_first_not_of(static_cast<char>(silence), want.size());
    if (noisy != std::string::npos)
        return "a byte other than silence at " + std::to_string(noisy) + " after the last play";
    if (output.size() - want.size() >= kHalf)
        return "output of " + std::to_string(output.size()) + " bytes: a whole half more than the " +
               std::to_string(want.size() / kHalf) + " halves expected";
    return "";
}

std::string MachineFile(const std::vector<std::pair<std::string, std::string>>& lines) {
    std::string out;
    for (const auto& [key, value] : lines) out += key + "=" + value + "\n";
    return out;
}

std::optional<Report> ReadReport(const std::string& path) {
    std::ifstream in(path);
    if (!in) return std::nullopt;
    Report report;
    std::string line;
    // The section of findings, which starts with "[findings]", follows the values.
    while (std::getline(in, line) && !line.starts_with("[")) {
        std::istringstream fields(line);
        std::string name, initial, final_value;
        if (!(fields >> name >> initial >> final_value)) return std::nullopt;
        report[name] = {static_cast<uint32_t>(std::stoul(initial, nullptr, 16)),
                        static_cast<uint32_t>(std::stoul(final_value, nullptr, 16))};
    }
    if (report.empty()) return std::nullopt;
    return report;
}

std::vector<std::string> ReadFindings(const std::string& path) {
    std::ifstream in(path);
    std::vector<std::string> out;
    std::string line;
    bool inside = false;
    while (std::getline(in, line)) {
        if (inside) out.push_back(line);
        inside = inside || line == "[findings]";
    }
    return out;
}

namespace {

// What the driver sets and does not put back, and what only counts.
bool MayDiffer(const std::string& name, uint32_t initial, uint32_t final_value, int dma_channel, Ran ran) {
    // Codec registers are named in decimal, board registers in hex.
    static const char* const kNotRestored[] = {
        "board.r05",       "codec.r08",      "codec.r09",    "codec.r14",    "codec.r15",      "codec.r28",
        "codec.r30",       "codec.r31",      "codec.r11",    "codec.r24",  // status bits the codec sets itself
        "codec.status",    "codec.index",    "dma.status",   "codec.frames", "codec.captured", "codec.interrupts",
        "codec.underruns", "codec.overruns", "pic.spurious",
    };
    for (const char* allowed : kNotRestored)
        if (name == allowed) return true;
    // The protocol checker's counters: a real-time run on a busy host may fill late.
    if (name.compare(0, 6, "check.") == 0) return true;
    constexpr uint32_t kPinInterruptEnable = 0x02;  // cleared by close whatever it was
    if (name == "codec.r10") return ((initial ^ final_value) & ~kPinInterruptEnable) == 0;
    const std::string channel = "dma.ch" + std::to_string(dma_channel) + ".";
    if (ran == Ran::open) return name == channel + "mask";
    return name.compare(0, channel.size(), channel) == 0;
}

}  // namespace

std::vector<std::string> UnrestoredLines(const Report& report, int dma_channel, Ran ran) {
    std::vector<std::string> out;
    for (const auto& [name, values] : report) {
        const auto [initial, final_value] = values;
        if (initial != final_value && !MayDiffer(name, initial, final_value, dma_channel, ran)) {
            char line[96];
            std::snprintf(line, sizeof line, "%s %02x %02x", name.c_str(), initial, final_value);
            out.push_back(line);
        }
    }
    return out;
}

std::string DefaultSettings() { return "Product=Tonevale_Studio_16\nPort=330\nWavePort=534\nIRQ=9\nSBIRQ=7\nDMA=1\n"; }

PlayerRun::PlayerRun() { settings(DefaultSettings()); }

ProgramResult PlayerRun::run(const std::vector<std::string>& args, const std::string& keys) {
    // Simulated time only: a run is fast, and the same every time.
    // The test's own lines come last, so that they may replace these.
    std::vector<std::pair<std::string, std::string>> lines{{"Clock", "virtual"},
                                                           {"Output", "wav:" + dir() + "/out.wav"}};
    if (with_report_) lines.emplace_back("Report", dir() + "/report.txt");
    lines.insert(lines.end(), machine_lines_.begin(), machine_lines_.end());
    std::string machine_path = write("machine.ini", MachineFile(lines));
    options_.args = args;
    options_.stdin_bytes = keys;
    options_.env["TONEVALE"] = settings_variable_set_ ? settings_variable_ : dir();
    options_.env["TONEVALE_MACHINE"] = machine_path;
    if (options_.cwd.empty()) options_.cwd = dir();
    return RunProgram(options_);
}

std::pair<uint32_t, uint32_t> ReportLine(const Report& report, const std::string& name) {
    const auto line = report.find(name);
    if (line != report.end()) return line->second;
    ADD_FAILURE() << "the report has no line " << name;
    return {0, 0};
}

Report ReportOf(const sim::Snapshot& before, const sim::Snapshot& after) {
    Report report;
    for (const auto& [name, value] : after) report[name].second = value;
    for (const auto& [name, value] : before) report[name].first = value;
    return report;
}

void ExpectRestored(const Report& report, Ran ran, int dma_channel) {
    constexpr uint32_t kPinInterruptEnable = 0x02;
    EXPECT_EQ(UnrestoredLines(report, dma_channel, ran), std::vector<std::string>{});
    EXPECT_EQ(ReportLine(report, "codec.r10").second & kPinInterruptEnable, 0u) << "the close left IEN set";
    if (ran == Ran::start) {
        const auto [initial, end] = ReportLine(report, "codec.r09");
        EXPECT_NE(initial, end) << "the run never reached the codec";
    }
}

void ExpectRestored(const PlayerRun& run, Ran ran, int dma_channel) {
    const std::optional<Report> report = run.report();
    ASSERT_TRUE(report.has_value()) << "no report in " << run.dir();
    ExpectRestored(*report, ran, dma_channel);
}

}  // namespace tvtest
