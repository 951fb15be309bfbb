// The machine's construction, its report, its shutdown and its stop. The
// platform operations and the bus cycle are in machine_platform.cpp.
#include "sim/machine.h"

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace sim {

// create() has checked both audio services, which are dereferenced here. Members are built in the
// header's order, so the checker finds clock, trace and last access ready, and the board finds
// sink, input and checker.
Machine::Machine(const MachineConfig& config, audio::Services audio)
    : config_(config),
      checker_(config.check, clock_, trace_, last_),
      sink_(std::move(audio.output)),
      input_(std::move(audio.input)),
      board_(config, clock_, *sink_, *input_, checker_, attention_) {
    checker_.set_stop([this](const std::string& what) { fault(what); });
    // Until a processor attaches, cpu_ is null and the answer is true; under the x86 core that
    // lasts past create().
    board_.set_cpu_samples_int([this] { return !cpu_ || cpu_->samples_int(); });
}

std::unique_ptr<Machine> Machine::create(const MachineConfig& config, audio::Services audio, std::string& error,
                                         Runner runner, std::string program) {
    if (!audio.output || !audio.input) {
        error = "the machine was given no audio output or input";
        return nullptr;
    }
    std::unique_ptr<Machine> m(new Machine(config, std::move(audio)));
    m->program_name_ = std::move(program);
    // The chain stops at the first failure: ports that overlap leave an earlier run's report
    // untouched, which open_report() would have truncated.
    if (!m->board_.map_ports(error) || (!config.trace.empty() && !m->trace_.open_file(config.trace, error)) ||
        !m->open_report(error)) {
        m->shut_down_ = true;  // never ran: nothing to report
        return nullptr;
    }
    // Comes before attach(), whose snapshot is the baseline of the report, so what the BIOS sets
    // up here does not show as the program's change.
    m->bios_.power_on(m->board_, m->clock_);
    if (runner == Runner::x86_core) {
        m->board_.memory().install_ram();
        m->bios_.start_timer(m->board_);
    } else {
        m->host_cpu_ = std::make_unique<HostCpu>(*m);
        m->attach(*m->host_cpu_);
    }
    if (m->realtime()) {
        // A trace of a real-time run shows the host's pace: the machine keeps to it.
        m->realtime_.start(m->sink_->feed_interval(), m->board_.codec(), config.trace.empty());
        // Started after attach(), since take_interrupts() goes through cpu_. The raw pointer stays
        // good because shutdown(), which the destructor calls, stops the thread before any member
        // goes.
        if (runner == Runner::host_program &&
            !m->realtime_.start_device_thread([machine = m.get()] { return machine->take_interrupts(); }, error)) {
            m->shut_down_ = true;
            return nullptr;
        }
    }
    return m;
}

Machine::~Machine() {
    std::string ignored;
    shutdown(ignored);
}

// The report is written at exit, but a path that cannot take it is told
// before the run, like the output's and the trace's.
bool Machine::open_report(std::string& error) {
    if (config_.report.empty()) return true;
    report_file_ = std::fopen(config_.report.c_str(), "w");
    if (!report_file_) {
        error = "cannot write report \"" + config_.report + "\": " + std::strerror(errno);
        return false;
    }
    return true;
}

bool Machine::place_dma_storage(uint8_t* host, uint32_t bytes) {
    const uint32_t phys = storage_placed_ ? next_storage_ : config_.dma_buffer_phys;
    // A refused mapping leaves storage_placed_ and next_storage_ as they were, so the next call
    // tries the same address.
    if (!board_.memory().map(phys, host, bytes)) return false;
    storage_placed_ = true;
    board_.stores().add(phys, host, bytes);
    // Rounds up to a multiple of 16: 100 bytes at 0x20000 end at 0x20064, and the next object goes
    // to 0x20070.
    next_storage_ = (phys + bytes + 15) & ~15u;
    return true;
}

// ---- the processor side -----------------------------------------------------------

void Machine::attach(ProcessorSide& cpu) {
    RealTime::Lock lock(realtime_);
    // Set before the steps below, which reach the vector table through it. The vectors are filled
    // before the two records are taken, so both hold the BIOS's entries.
    cpu_ = &cpu;
    cpu_watched_ = {};
    follow_dma_block();
    bios_.fill_vectors(cpu, board_.memory());
    power_on_ = snapshot();
    power_on_state_ = close_state();
}

void Machine::detach(ProcessorSide& cpu) {
    if (cpu_ != &cpu) return;
    std::string ignored;
    // Runs while cpu_ is still set: the final report reads the vectors through it, and without a
    // processor shutdown() writes none.
    shutdown(ignored);
    cpu_ = nullptr;
}

void Machine::routine_entered(const Delivery& d) {
    trace_.record(clock_.now(), TraceKind::int_enter, 0, d.vector);
    realtime_.interrupt_taken();
}

void Machine::routine_returned(const Delivery& d) {
    trace_.record(clock_.now(), TraceKind::iret);
    checker_.routine_returned(d, board_.pic_master().in_service(), board_.pic_slave().in_service());
}

// The core's side needs no lock: no device thread runs the chips meanwhile.
uint8_t Machine::acknowledge_interrupt() {
    const Delivery d = board_.acknowledge();
    routine_entered(d);
    core_routines_.push_back(d);
    return d.vector;
}

void Machine::interrupt_returned() {
    // An IRET with no acknowledged routine open is traced but not judged.
    if (core_routines_.empty()) {
        trace_.record(clock_.now(), TraceKind::iret);
        return;
    }
    routine_returned(core_routines_.back());
    core_routines_.pop_back();
}

void Machine::interrupt_abandoned(size_t depth) {
    // Deeper routines go too: with three open and depth 1, only the outermost stays. A depth at
    // which nothing is open changes nothing.
    if (depth < core_routines_.size())
        core_routines_.erase(core_routines_.begin() + static_cast<std::ptrdiff_t>(depth));
}

// ---- report ------------------------------------------------------------------

Snapshot Machine::snapshot() const {
    std::lock_guard lock(realtime_.mutex());
    Snapshot s;
    board_.snapshot(s);
    char name[16];
    for (size_t i = 0; cpu_ && i < kHardwareVectors; ++i) {
        const uint8_t n = hardware_vector(i);
        std::snprintf(name, sizeof name, "ivt.%02x", n);
        s.emplace_back(name, cpu_->vector(n).packed());
    }
    checker_.snapshot(s);
    return s;
}

CloseState Machine::close_state() const {
    CloseState s;
    board_.close_state(s);
    for (size_t i = 0; i < kHardwareVectors; ++i) s.vectors[i] = cpu_->vector(hardware_vector(i));
    return s;
}

bool Machine::write_report(const std::string& path, std::string& error) const {
    std::FILE* f = std::fopen(path.c_str(), "w");
    if (!f) {
        error = "cannot write report \"" + path + "\": " + std::strerror(errno);
        return false;
    }
    return write_report_to(f, path, error);
}

bool Machine::write_report_to(std::FILE* f, const std::string& path, std::string& error) const {
    const Snapshot final_values = snapshot();
    bool ok = true;
    for (const auto& [name, value] : final_values) {
        uint32_t initial = 0;  // counters start at zero
        for (const auto& [n, v] : power_on_)
            if (n == name) initial = v;
        // The width is a minimum: 5 prints as 05 and 300 as 12c.
        ok = std::fprintf(f, "%s %02x %02x\n", name.c_str(), initial, value) > 0 && ok;
        if (!ok) break;
    }
    if (ok && checker_.active()) {
        checker_.write_section(f);
        ok = !std::ferror(f);
    }
    // The reason of the first failed write, or of the close.
    const int first = ok ? 0 : errno;
    // Buffered lines may reach the disk only now, so a full disk can show here first. f is closed
    // after a failed write too.
    if (std::fclose(f) != 0) ok = false;
    if (!ok) error = "cannot write report \"" + path + "\": " + std::strerror(first ? first : errno);
    return ok;
}

bool Machine::shutdown(std::string& error) {
    // Before the lock: the device thread may be waiting for it, and joining the thread with the
    // lock held would never end.
    realtime_.stop();
    // The mutex is recursive, which write_report_to() below needs: its snapshot() locks again.
    std::lock_guard lock(realtime_.mutex());
    // A machine that never ran, or whose processor never came, reports nothing.
    if (shut_down_ || !cpu_) {
        // Also the path of a second call, which returns true whatever the first one found.
        shut_down_ = true;
        if (report_file_) std::fclose(report_file_);
        report_file_ = nullptr;
        return true;
    }
    std::string failure;
    sink_->close();
    failure = sink_->error();
    trace_.close();
    if (failure.empty()) failure = trace_.error();
    // Judged once the run is over: the trace ends with the program's last access.
    checker_.close(power_on_state_, close_state());
    shut_down_ = true;
    if (report_file_) {
        std::string report_error;
        // The report is written even after an earlier failure, but its own error counts only if it
        // is the first. write_report_to() closes the file, so the pointer is cleared next against
        // a second close.
        if (!write_report_to(report_file_, config_.report, report_error) && failure.empty()) failure = report_error;
        report_file_ = nullptr;
    }
    if (failure.empty()) return true;
    error = failure;
    return false;
}

// ---- faults ------------------------------------------------------------------

void Machine::set_fault_hook(std::function<void()> hook) {
    std::lock_guard lock(realtime_.mutex());
    fault_hook_ = std::move(hook);
}

void Machine::wake_halts_on(int fd) {
    std::lock_guard lock(realtime_.mutex());
    realtime_.wake_halts_on(fd);
}

// The device thread may be waiting for the lock that the caller holds, so
// nothing here joins it: the process ends under the lock.
void Machine::fault(const std::string& what) {
    std::unique_lock lock(realtime_.mutex());
    std::fflush(stdout);
    const std::string location = cpu_ ? cpu_->location() : std::string();
    const std::string where = location.empty() ? std::string() : ", " + location;
    std::fprintf(stderr, "%s: machine stopped: %s at %" PRId64 " ns%s; last port access: %s\n", program_name_.c_str(),
                 what.c_str(), static_cast<int64_t>(clock_.now()), where.c_str(), last_.text().c_str());
    if (fault_hook_) fault_hook_();
    if (!shut_down_) {
        // Set before the closing work, so that a fault() raised from within it would skip this
        // block instead of writing to the same file again.
        shut_down_ = true;
        sink_->close();
        trace_.close();
        std::string error;
        if (report_file_ && !write_report_to(report_file_, config_.report, error))
            std::fprintf(stderr, "%s: %s\n", program_name_.c_str(), error.c_str());
        report_file_ = nullptr;
    }
    std::fflush(stdout);
    std::fflush(stderr);
    // Runs no destructors and no atexit handlers and need not flush stdio, hence the closing and
    // flushing by hand above.
    std::_Exit(kFaultExitStatus);
}

// ---- for tests -----------------------------------------------------------------

void Machine::run_for(Nanos duration) {
    if (realtime()) {
        std::this_thread::sleep_for(std::chrono::nanoseconds(duration));
        return;
    }
    const Nanos end = clock_.now() + duration;
    while (clock_.now() < end) {
        // Steps to the next event, but by at least 1 ns and not past end. From 100 to 500, an
        // event at 300 gives 300, one at 900 gives 500, and one at 90 gives 101.
        clock_.advance_to(std::min(end, std::max(clock_.next_line_event(), clock_.now() + 1)));
        take_interrupts();
    }
}

Nanos Machine::lead_over_host() const {
    std::lock_guard lock(realtime_.mutex());
    return realtime_.lead_over_host();
}

void Machine::set_test_irq(int line, bool level) {
    std::lock_guard lock(realtime_.mutex());
    board_.set_test_irq(line, level);
}

}  // namespace sim
