#include "sim/trace.h"

#include <cerrno>
#include <cinttypes>
#include <cstring>

#include "sim/checker.h"

namespace sim {

namespace {

int format_into(char* out, size_t size, const TraceEvent& e) {
    const auto t = static_cast<long long>(e.time);
    switch (e.kind) {
        case TraceKind::in: return std::snprintf(out, size, "%lld in %04x %02x", t, e.port, e.value);
        case TraceKind::out: return std::snprintf(out, size, "%lld out %04x %02x", t, e.port, e.value);
        case TraceKind::cli: return std::snprintf(out, size, "%lld cli", t);
        case TraceKind::sti: return std::snprintf(out, size, "%lld sti", t);
        case TraceKind::hlt: return std::snprintf(out, size, "%lld hlt", t);
        case TraceKind::int_enter: return std::snprintf(out, size, "%lld int %02x", t, e.value);
        case TraceKind::iret: return std::snprintf(out, size, "%lld iret", t);
        case TraceKind::mem: return std::snprintf(out, size, "%lld mem %06x %u", t, e.address, e.length);
        case TraceKind::check:
            return std::snprintf(out, size, "%lld check %s", t, rule_name(static_cast<Rule>(e.value)));
    }
    return 0;
}

}  // namespace

std::string format_trace_event(const TraceEvent& event) {
    char line[64];
    format_into(line, sizeof line, event);
    return line;
}

std::string LastAccess::text() const {
    if (!(word_ & kMade)) return "none";
    const unsigned port = word_ & 0xFFFF, value = word_ >> 16 & 0xFF;
    char text[24];
    if (!(word_ & kDone)) std::snprintf(text, sizeof text, "in %04x", port);
    else std::snprintf(text, sizeof text, "%s %04x %02x", word_ & kWrite ? "out" : "in", port, value);
    return text;
}

Trace::~Trace() { close(); }

bool Trace::open_file(const std::string& path, std::string& error) {
    close();
    path_ = path;
    error_.clear();
    file_ = std::fopen(path.c_str(), "w");
    if (!file_) {
        error = "cannot write trace file \"" + path + "\": " + std::strerror(errno);
        return false;
    }
    static constexpr size_t kBuffer = 1 << 20;  // traces run to millions of lines
    std::setvbuf(file_, nullptr, _IOFBF, kBuffer);
    set_enabled(true);
    return true;
}

void Trace::capture_in_memory(bool on) {
    in_memory_ = on;
    set_enabled(in_memory_ || file_ != nullptr);
}

void Trace::set_enabled(bool on) {
    enabled_ = on;
    attention_.set(Attention::trace, on);
}

void Trace::fail() {
    if (error_.empty()) error_ = "cannot write trace file \"" + path_ + "\": " + std::strerror(errno);
}

void Trace::close() {
    if (file_) {
        if (std::fclose(file_) != 0) fail();
        file_ = nullptr;
    }
    set_enabled(in_memory_);
}

void Trace::write(const TraceEvent& event) {
    if (in_memory_) captured_.push_back(event);
    if (file_) {
        char line[64];
        int n = format_into(line, sizeof line - 1, event);
        line[n] = '\n';
        if (std::fwrite(line, 1, static_cast<size_t>(n) + 1, file_) != static_cast<size_t>(n) + 1) fail();
    }
}

}  // namespace sim
