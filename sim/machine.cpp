// The machine's construction, its report and its shutdown. The wiring is in
// machine_wiring.cpp, time and the device thread in machine_time.cpp, the
// platform operations and the CPU's interrupt entry in machine_platform.cpp.
#include "sim/machine.h"

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "audio/backends.h"
#include "sim/pc_at.h"

namespace sim {

using namespace pc_at;

Machine::Machine(const MachineConfig& config)
    : config_(config),
      checker_(config.check),
      master_(I8259::Role::master),
      slave_(I8259::Role::slave),
      board_(BoardControllerConfig{config.board_class, config.family, CodecRouting{config.wave_irq, config.dma}}) {}

std::unique_ptr<Machine> Machine::create(const MachineConfig& config, std::string& error, Runner runner,
                                         std::string program) {
    std::unique_ptr<Machine> m(new Machine(config));
    m->runner_ = runner;
    m->program_name_ = std::move(program);
    if (!m->open_audio(error) || !m->map_ports(error) ||
        (!config.trace.empty() && !m->trace_.open_file(config.trace, error)) || !m->open_report(error)) {
        m->shut_down_ = true;  // never ran: nothing to report
        return nullptr;
    }

    m->connect_lines();
    m->codec_->reset(-kBootTime);
    m->codec_->run_until(0);
    if (config.spurious_irq) m->next_spurious_ = kSpuriousPeriod;
    m->plan_events();
    if (runner == Runner::x86_core) m->power_on_firmware();
    m->power_on_ = m->snapshot();
    if (m->realtime()) {
        m->start_realtime_clock();
        if (runner == Runner::host_program) m->start_device_thread();
    }
    return m;
}

Machine::~Machine() {
    std::string ignored;
    shutdown(ignored);
}

bool Machine::open_audio(std::string& error) {
    sink_ = audio::open_output(config_.output, realtime(), program_name_, error);
    if (!sink_) return false;
    input_ = audio::open_input(config_.input, error);
    if (!input_) return false;
    CodecBus& bus = *this;
    codec_ = std::make_unique<Codec>(
        CodecConfig{config_.codec_init_time, config_.board_class != 0, config_.frame_by_frame}, bus, *sink_, *input_);
    codec_ports_.emplace(*this, *codec_);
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
    watch_.add(phys, host, bytes);
    next_storage_ = (phys + bytes + 15) & ~15u;
    return true;
}

// The firmware's part of power-on for a program on the x86 core: RAM, every
// vector at the BIOS's handler (an IRET in ROM, where the firmware steps in),
// and timer channel 0 in mode 3 with the full count, 18.2 ticks a second, as
// a PC/AT BIOS leaves it. Direct, as the BIOS's own accesses come before
// anything the trace shows.
void Machine::power_on_firmware() {
    memory_.install_ram();
    constexpr uint8_t kIret = 0xCF;
    for (int n = 0; n < 256; ++n) {
        const FarPtr handler = Cpu::bios_handler(static_cast<uint8_t>(n));
        memory_.write(uint32_t{handler.segment} * 16 + handler.offset, kIret);
        write_vector(static_cast<uint8_t>(n), handler);
    }
    constexpr uint8_t kChannel0Mode3Binary = 0x36;
    pit_.write(I8254::kControlOffset, kChannel0Mode3Binary);
    pit_.write(0, 0);
    pit_.write(0, 0);
    plan_events();
    // OUT 0 has just risen: the BIOS takes that first request before the
    // program starts, so none is left waiting.
    if (master_.int_output()) {
        master_.acknowledge();
        master_.write(0, kNonSpecificEoi);
    }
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
    dma2_.snapshot(s, 4, "dma2");
    pages_.snapshot(s);
    char name[16];
    for (uint8_t base : {kMasterVectorBase, kSlaveVectorBase})
        for (int line = 0; line < 8; ++line) {
            const auto n = static_cast<uint8_t>(base + line);
            std::snprintf(name, sizeof name, "ivt.%02x", n);
            s.emplace_back(name, get_vector(n).packed());
        }
    checker_.snapshot(s);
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
    if (ok && checker_.active()) {
        checker_.write_section(f);
        ok = !std::ferror(f);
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
    std::string failure;
    if (sink_) {
        sink_->close();
        failure = sink_->error();
    }
    trace_.close();
    if (failure.empty()) failure = trace_.error();
    // Judged once the run is over: the trace ends with the program's last access.
    check_restored();
    shut_down_ = true;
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

// ---- faults and findings ------------------------------------------------------

std::string Machine::last_access() const {
    if (!(last_ & kAccessMade)) return "none";
    const unsigned port = last_ & 0xFFFF, value = last_ >> 16 & 0xFF;
    char text[24];
    if (!(last_ & kAccessDone)) std::snprintf(text, sizeof text, "in %04x", port);
    else std::snprintf(text, sizeof text, "%s %04x %02x", last_ & kAccessWrite ? "out" : "in", port, value);
    return text;
}

void Machine::set_fault_hook(std::function<void()> hook) {
    std::lock_guard lock(mutex_);
    fault_hook_ = std::move(hook);
}

void Machine::set_cpu_location(std::function<std::string()> where) {
    std::lock_guard lock(mutex_);
    cpu_location_ = std::move(where);
}

// The device thread may be waiting for the lock that the caller holds, so
// nothing here joins it: the process ends under the lock.
void Machine::fault(const std::string& what) {
    std::unique_lock lock(mutex_);
    std::fflush(stdout);
    const std::string where = cpu_location_ ? ", " + cpu_location_() : std::string();
    std::fprintf(stderr, "%s: machine stopped: %s at %" PRId64 " ns%s; last port access: %s\n",
                 program_name_.c_str(), what.c_str(), static_cast<int64_t>(now_), where.c_str(),
                 last_access().c_str());
    if (fault_hook_) fault_hook_();
    if (!shut_down_) {
        shut_down_ = true;
        if (sink_) sink_->close();
        trace_.close();
        std::string error;
        if (report_file_ && !write_report_to(report_file_, config_.report, error))
            std::fprintf(stderr, "%s: %s\n", program_name_.c_str(), error.c_str());
        report_file_ = nullptr;
    }
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(kFaultExitStatus);
}

void Machine::check(Rule rule, const std::string& what) {
    if (!checker_.active()) return;
    std::lock_guard lock(mutex_);
    trace_.record(now_, TraceKind::check, 0, static_cast<uint8_t>(rule));
    if (checker_.note(now_, rule, what)) fault(std::string("check ") + rule_name(rule) + ": " + what);
}

// ---- the CPU's stores into a block being played ----------------------------------

void Machine::note_dma_read() {
    if (!transfer_running_) {
        watch_.resync();  // what was written before the transfer ran is no late fill
        if (routing_.dma >= 0) watched_ = dma_block();
        transfer_running_ = true;
    }
    dma_moved_ = true;
    last_dma_read_ = std::max(now_, running_to_);
}

void Machine::note_codec_interrupt() {
    if (routing_.dma < 0) return;
    const I8237::ChannelView ch = dma_.channel(routing_.dma);
    prev_irq_offset_ = irq_offset_;
    irq_offset_ = static_cast<uint16_t>(ch.address - ch.base_address);
    ++interrupts_seen_;
}

// Called where the CPU may have stored since the last look: every operation
// that is not a bus access, and bus accesses once the DMA has moved.
void Machine::watch_stores() {
    if (!transfer_running_ || (!checker_.active() && !trace_.enabled())) return;
    if (now_ - last_dma_read_ > kTransferIdle) {
        transfer_running_ = false;
        return;
    }
    dma_moved_ = false;
    if (trace_.enabled()) {
        for (const MemoryWatch::Span& span : watch_.scan()) {
            trace_.record_mem(now_, span.phys, span.length);
            judge_store(span);
        }
        return;
    }
    // Without a trace only stores into the DMA block can make a finding, so
    // only the block is compared: most of a long play's cost otherwise. A
    // block moved elsewhere starts from the storage as it is.
    if (routing_.dma < 0) return;
    const auto [block, end] = dma_block();
    if (block != watched_.first || end != watched_.second) {
        watch_.resync();
        watched_ = {block, end};
        return;
    }
    for (const MemoryWatch::Span& span : watch_.scan(block, end)) judge_store(span);
}

// The physical bytes [first, second) of the routed channel's block.
std::pair<uint32_t, uint32_t> Machine::dma_block() const {
    const I8237::ChannelView ch = dma_.channel(routing_.dma);
    const uint32_t block = uint32_t{pages_.page_for_channel(routing_.dma)} << 16 | ch.base_address;
    return {block, block + uint32_t{ch.base_count} + 1};
}

// The part being played runs from the DMA's place at the codec's last
// interrupt to its place at the next one; until two interrupts have shown
// that distance, it is half the block.
void Machine::judge_store(const MemoryWatch::Span& span) {
    if (!checker_.active() || routing_.dma < 0) return;
    const I8237::ChannelView ch = dma_.channel(routing_.dma);
    const uint32_t block = uint32_t{pages_.page_for_channel(routing_.dma)} << 16 | ch.base_address;
    const uint32_t length = uint32_t{ch.base_count} + 1;
    if (span.phys >= block + length || span.phys + span.length <= block) return;
    const uint32_t first = std::max(span.phys, block) - block;
    const uint32_t end = std::min(span.phys + span.length, block + length) - block;
    uint32_t period = interrupts_seen_ >= 2 ? (irq_offset_ + length - prev_irq_offset_) % length : 0;
    if (period == 0) period = std::max<uint32_t>(length / 2, 1);
    // The stretch of that grid, laid from the last interrupt's place, that
    // holds the DMA's place now: an interrupt still pending at the next
    // underflow makes no edge, so the grid, not the last edge, decides.
    const uint32_t grid = interrupts_seen_ >= 1 ? irq_offset_ % length : 0;
    const uint32_t at = static_cast<uint16_t>(ch.address - ch.base_address) % length;
    const uint32_t start = (grid + (at + length - grid) % length / period * period) % length;
    // [start, start + period) may wrap at the block's end.
    const auto overlaps = [&](uint32_t a, uint32_t b) { return first < b && a < end; };
    const bool late = overlaps(start, std::min(start + period, length)) ||
                      (start + period > length && overlaps(0, start + period - length));
    if (!late) return;
    char text[160];
    std::snprintf(text, sizeof text,
                  "bytes %04x-%04x of the DMA block written while it plays %04x-%04x and the DMA reads %04x",
                  first, end - 1, start, (start + period - 1) % length, at);
    check(Rule::late_fill, text);
}

namespace {

// The board and codec registers that a driver saves at open and must put
// back at close: the routing registers, the codec's levels and pin control.
// The transfer's own settings (formats, counts, DMA addresses) stay as set.
bool restored_register(const std::string& name) {
    static const char* const kExact[] = {
        "board.r03", "board.r04", "board.r06", "codec.r00", "codec.r01", "codec.r02", "codec.r03",
        "codec.r04", "codec.r05", "codec.r06", "codec.r07", "codec.r10", "codec.r13", "codec.r16",
        "codec.r17", "codec.r18", "codec.r19", "codec.r26",
    };
    for (const char* n : kExact)
        if (name == n) return true;
    return false;
}

}  // namespace

// Masks and vectors count for the lines the program changed itself: a line
// that only the BIOS's handler masked, or a channel that masked itself at its
// terminal count, is another rule's finding or none.
bool Machine::judged_at_close(const std::string& name, uint32_t initial, uint32_t final_value) const {
    const uint32_t changed = initial ^ final_value;
    if (changed == 0) return false;
    if (name == "pic.master.imr") return changed & touched_.imr[0];
    if (name == "pic.slave.imr") return changed & touched_.imr[1];
    unsigned n = 0;
    char tail[8] = {};
    if (std::sscanf(name.c_str(), "dma.ch%u.%7s", &n, tail) == 2 && std::string(tail) == "mask")
        return n < 8 && (touched_.dma_masks >> n & 1);
    if (std::sscanf(name.c_str(), "ivt.%x", &n) == 1) return n < 256 && touched_.vectors[n];
    return restored_register(name);
}

void Machine::check_restored() {
    if (!checker_.active()) return;
    const Snapshot final_values = snapshot();
    for (size_t i = 0; i < final_values.size() && i < power_on_.size(); ++i) {
        const auto& [name, value] = final_values[i];
        const uint32_t initial = power_on_[i].second;
        if (power_on_[i].first != name || !judged_at_close(name, initial, value)) continue;
        char text[96];
        std::snprintf(text, sizeof text, "%s was %02x before the run and is %02x at its end", name.c_str(), initial,
                      value);
        check(Rule::close_not_restored, text);
    }
}

}  // namespace sim
