// tvbench measure: what a command, or a pipeline of commands, cost. Each
// process is waited for with wait4, so its CPU time and its wake-ups (the
// times one of its threads blocked and was woken, voluntary context
// switches) are the kernel's own totals over all its threads, from start to
// exit. While they run, each process's threads are sampled from /proc for
// their policy and their own wake-ups, to say which thread wakes how often.
#include "bench/measure.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

extern char** environ;

namespace bench {
namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kSamplePeriod = std::chrono::milliseconds(50);
// /proc/PID/stat's field 41, the scheduling policy: SCHED_FIFO and SCHED_RR.
constexpr int kPolicyField = 41;
constexpr int kSchedFifo = 1;
constexpr int kSchedRr = 2;
// An ordinary thread whose slice is at most this (/proc/PID/task/TID/sched's
// se.slice, where the kernel shows it) asked for a short one.
constexpr long kShortSlice = 100'000;

struct ThreadSample {
    std::string name;
    long wakeups = 0;
};

struct Process {
    std::vector<std::string> argv;
    pid_t pid = -1;
    bool reaped = false;  // its pid may name another process from now on
    int status = 0;
    rusage usage{};
    bool realtime = false;                  // a thread was seen under a real-time policy
    bool short_slice = false;               // or with an ordinary thread's short slice
    std::map<pid_t, ThreadSample> threads;  // the latest sample of each thread
};

long voluntary_switches(const std::filesystem::path& task) {
    std::ifstream status(task / "status");
    std::string line;
    constexpr std::string_view key = "voluntary_ctxt_switches:";
    while (std::getline(status, line))
        if (line.rfind(key, 0) == 0) return std::atol(line.c_str() + key.size());
    return -1;
}

int policy_of(const std::filesystem::path& task) {
    // One line; read through the stream, so that a thread that ends meanwhile
    // (the read fails with ESRCH) reads as nothing instead of throwing.
    std::ifstream stat(task / "stat");
    std::string text;
    std::getline(stat, text);
    const size_t close = text.rfind(')');
    if (close == std::string::npos) return -1;
    std::istringstream fields(text.substr(close + 1));
    std::string field;
    // The text after the name starts at field 3.
    for (int i = 3; i <= kPolicyField && fields >> field; ++i)
        if (i == kPolicyField) return std::atoi(field.c_str());
    return -1;
}

// -1 where the kernel does not show it.
long slice_of(const std::filesystem::path& task) {
    std::ifstream sched(task / "sched");
    std::string line;
    constexpr std::string_view key = "se.slice";
    while (std::getline(sched, line)) {
        if (line.rfind(key, 0) != 0) continue;
        const size_t colon = line.find(':');
        return colon == std::string::npos ? -1 : std::atol(line.c_str() + colon + 1);
    }
    return -1;
}

std::string thread_name(const std::filesystem::path& task) {
    std::ifstream comm(task / "comm");
    std::string name;
    std::getline(comm, name);
    return name;
}

void sample(Process& p) {
    std::error_code error;
    const std::filesystem::path tasks = "/proc/" + std::to_string(p.pid) + "/task";
    for (const auto& entry : std::filesystem::directory_iterator(tasks, error)) {
        const long wakeups = voluntary_switches(entry.path());
        if (wakeups < 0) continue;
        const int policy = policy_of(entry.path());
        if (policy == kSchedFifo || policy == kSchedRr) p.realtime = true;
        else if (const long slice = slice_of(entry.path()); slice > 0 && slice <= kShortSlice) p.short_slice = true;
        ThreadSample& t = p.threads[std::atoi(entry.path().filename().c_str())];
        t.wakeups = wakeups;
        t.name = thread_name(entry.path());
    }
}

// The pipeline's commands, split at the arguments that are a lone "|".
std::vector<Process> split(int argc, char** argv) {
    std::vector<Process> out(1);
    for (int i = 0; i < argc; ++i) {
        if (std::strcmp(argv[i], "|") == 0) out.emplace_back();
        else out.back().argv.emplace_back(argv[i]);
    }
    return out;
}

bool spawn(Process& p, int in, int out, const std::vector<int>& close_fds) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (in >= 0) posix_spawn_file_actions_adddup2(&actions, in, 0);
    if (out >= 0) posix_spawn_file_actions_adddup2(&actions, out, 1);
    for (const int fd : close_fds) posix_spawn_file_actions_addclose(&actions, fd);
    std::vector<char*> args;
    for (std::string& a : p.argv) args.push_back(a.data());
    args.push_back(nullptr);
    const int error = posix_spawnp(&p.pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (error == 0) return true;
    std::fprintf(stderr, "tvbench: cannot run %s: %s\n", args[0], std::strerror(error));
    return false;
}

double seconds(const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; }

void report(std::FILE* out, const std::vector<Process>& processes, double wall) {
    std::fprintf(out, "wall %.6f\n", wall);
    for (const Process& p : processes) {
        const double cpu = seconds(p.usage.ru_utime) + seconds(p.usage.ru_stime);
        std::fprintf(out, "process %s %.6f %ld %s", p.argv[0].c_str(), cpu, p.usage.ru_nvcsw,
                     p.realtime ? "realtime" : p.short_slice ? "short-slice" : "ordinary");
        // The main thread first, then the others in the order they started.
        if (const auto main = p.threads.find(p.pid); main != p.threads.end())
            std::fprintf(out, " main=%ld", main->second.wakeups);
        for (const auto& [tid, t] : p.threads)
            if (tid != p.pid) std::fprintf(out, " %s=%ld", t.name.c_str(), t.wakeups);
        std::fputc('\n', out);
    }
}

}  // namespace

int measure(int argc, char** argv, std::FILE* out) {
    std::vector<Process> processes = split(argc, argv);
    for (const Process& p : processes)
        if (p.argv.empty()) {
            std::fprintf(stderr, "tvbench: measure: an empty command in the pipeline\n");
            return 2;
        }
    std::vector<int> pipes;
    for (size_t i = 0; i + 1 < processes.size(); ++i) {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0) return 1;
        pipes.insert(pipes.end(), {fds[0], fds[1]});
    }
    const auto start = Clock::now();
    bool started = true;
    for (size_t i = 0; i < processes.size() && started; ++i) {
        const int in = i > 0 ? pipes[2 * (i - 1)] : -1;
        const int out = i + 1 < processes.size() ? pipes[2 * i + 1] : -1;
        started = spawn(processes[i], in, out, {});
    }
    for (const int fd : pipes) close(fd);

    std::mutex mutex;
    std::condition_variable stop;
    bool done = false;
    std::thread sampler([&] {
        std::unique_lock lock(mutex);
        while (!stop.wait_for(lock, kSamplePeriod, [&] { return done; }))
            for (Process& p : processes)
                if (p.pid > 0 && !p.reaped) sample(p);
    });
    int result = started ? 0 : 1;
    for (Process& p : processes) {
        if (p.pid <= 0) continue;
        rusage usage{};
        int status = 0;
        while (wait4(p.pid, &status, 0, &usage) < 0 && errno == EINTR) {}
        std::lock_guard lock(mutex);
        p.usage = usage;
        p.status = status;
        p.reaped = true;
        if (result == 0 && !(WIFEXITED(status) && WEXITSTATUS(status) == 0))
            result = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    const double wall = std::chrono::duration<double>(Clock::now() - start).count();
    {
        std::lock_guard lock(mutex);
        done = true;
    }
    stop.notify_one();
    sampler.join();
    if (started) report(out, processes, wall);
    return result;
}

}  // namespace bench
