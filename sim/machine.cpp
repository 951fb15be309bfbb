// The machine's construction, its report and its shutdown. The wiring is in
// machine_wiring.cpp, time and the device thread in machine_time.cpp, the
// platform operations and the CPU's interrupt entry in machine_platform.cpp.
#include "sim/machine.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "audio/backends.h"
#include "sim/pc_at.h"

namespace sim {

using namespace pc_at;

Machine::Machine(const MachineConfig& config)
    : config_(config),
      master_(I8259::Role::master),
      slave_(I8259::Role::slave),
      board_(BoardControllerConfig{config.board_class, config.family, CodecRouting{config.wave_irq, config.dma}}) {}

std::unique_ptr<Machine> Machine::create(const MachineConfig& config, std::string& error) {
    std::unique_ptr<Machine> m(new Machine(config));
    if (!m->open_audio(error) || !m->map_ports(error) ||
        (!config.trace.empty() && !m->trace_.open_file(config.trace, error)) || !m->open_report(error)) {
        m->shut_down_ = true;  // never ran: nothing to report
        return nullptr;
    }

    m->connect_lines();
    m->codec_->reset(0);
    if (config.spurious_irq) m->next_spurious_ = kSpuriousPeriod;
    m->power_on_ = m->snapshot();
    if (m->realtime()) m->start_device_thread();
    return m;
}

Machine::~Machine() {
    std::string ignored;
    shutdown(ignored);
}

bool Machine::open_audio(std::string& error) {
    sink_ = audio::open_output(config_.output, realtime(), error);
    if (!sink_) return false;
    input_ = audio::open_input(config_.input, error);
    if (!input_) return false;
    CodecBus& bus = *this;
    codec_ = std::make_unique<Codec>(
        CodecConfig{config_.codec_init_time, config_.board_class != 0, config_.frame_by_frame}, bus, *sink_, *input_);
    return true;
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
    if (!memory_.map(phys, host, bytes)) return false;
    storage_placed_ = true;
    next_storage_ = (phys + bytes + 15) & ~15u;
    return true;
}

// ---- report ------------------------------------------------------------------

Snapshot Machine::snapshot() const {
    std::lock_guard lock(mutex_);
    Snapshot s;
    board_.snapshot(s);
    codec_->snapshot(s);
    master_.snapshot("pic.master", s);
    slave_.snapshot("pic.slave", s);
    s.emplace_back("pic.spurious", master_.spurious_count() + slave_.spurious_count());
    dma_.snapshot(s);
    pages_.snapshot(s);
    char name[16];
    for (uint8_t base : {kMasterVectorBase, kSlaveVectorBase})
        for (int line = 0; line < 8; ++line) {
            const auto n = static_cast<uint8_t>(base + line);
            std::snprintf(name, sizeof name, "ivt.%02x", n);
            s.emplace_back(name, cpu_.vector(n).packed());
        }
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
        ok = std::fprintf(f, "%s %02x %02x\n", name.c_str(), initial, value) > 0 && ok;
        if (!ok) break;
    }
    // The reason of the first failed write, or of the close.
    const int first = ok ? 0 : errno;
    if (std::fclose(f) != 0) ok = false;
    if (!ok) error = "cannot write report \"" + path + "\": " + std::strerror(first ? first : errno);
    return ok;
}

bool Machine::shutdown(std::string& error) {
    if (device_.joinable()) {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        device_wake_.notify_all();
        taken_.notify_all();
        device_.join();
        threaded_ = false;
        restore_main_line();
    }
    std::lock_guard lock(mutex_);
    if (shut_down_) {
        if (report_file_) std::fclose(report_file_);  // a machine that never ran reports nothing
        report_file_ = nullptr;
        return true;
    }
    shut_down_ = true;
    std::string failure;
    if (sink_) {
        sink_->close();
        failure = sink_->error();
    }
    trace_.close();
    if (failure.empty()) failure = trace_.error();
    if (report_file_) {
        std::string report_error;
        if (!write_report_to(report_file_, config_.report, report_error) && failure.empty())
            failure = report_error;
        report_file_ = nullptr;
    }
    if (failure.empty()) return true;
    error = failure;
    return false;
}

}  // namespace sim
