// The port trace: every bus access and CPU event with its simulated time.
// It is the one window through which tools and tests watch a driver.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "sim/port_device.h"

namespace sim {

enum class TraceKind : uint8_t { in, out, cli, sti, hlt, int_enter, iret, mem, check };

struct TraceEvent {
    Nanos time;
    TraceKind kind;
    uint16_t port;   // in, out
    uint8_t value;   // in, out; the vector for int_enter; the Rule for check
    uint32_t address = 0;  // mem: the first physical address the CPU changed
    uint32_t length = 0;   // mem: up to the last changed byte
};

// One line of the trace file, without the line feed:
// "<ns> in 0534 80", "<ns> out 0534 40", "<ns> cli", "<ns> sti", "<ns> hlt",
// "<ns> int 0f", "<ns> iret", "<ns> mem 02a000 2756" (the CPU's stores into
// the DMA storage while a transfer runs, first address in hex and length),
// "<ns> check late_fill" (a protocol finding, named as in the report).
std::string format_trace_event(const TraceEvent& event);

class Trace {
public:
    Trace() = default;
    ~Trace();
    Trace(const Trace&) = delete;
    Trace& operator=(const Trace&) = delete;

    bool open_file(const std::string& path, std::string& error);
    void capture_in_memory(bool on);
    const std::vector<TraceEvent>& captured() const { return captured_; }
    void clear_captured() { captured_.clear(); }
    void close();
    // The first failure to write the trace file or to close it, as one line;
    // empty while there is none.
    const std::string& error() const { return error_; }

    // The one branch that an untraced run pays.
    void record(Nanos time, TraceKind kind, uint16_t port = 0, uint8_t value = 0) {
        if (enabled_) [[unlikely]]
            write(TraceEvent{time, kind, port, value});
    }
    void record_mem(Nanos time, uint32_t address, uint32_t length) {
        if (enabled_) [[unlikely]]
            write(TraceEvent{time, TraceKind::mem, 0, 0, address, length});
    }
    bool enabled() const { return enabled_; }

private:
    void write(const TraceEvent& event);
    void fail();

    bool enabled_ = false;
    bool in_memory_ = false;
    std::FILE* file_ = nullptr;
    std::string path_;
    std::string error_;
    std::vector<TraceEvent> captured_;
};

}  // namespace sim
