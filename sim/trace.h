// The port trace: every bus access and CPU event with its simulated time.
// It is the one window through which tools and tests watch a driver.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "sim/attention.h"
#include "sim/port_device.h"

namespace sim {

enum class TraceKind : uint8_t { in, out, cli, sti, hlt, int_enter, iret, mem, check };

struct TraceEvent {
    Nanos time;
    TraceKind kind;
    uint16_t port;         // in, out
    uint8_t value;         // in, out; the vector for int_enter; the Rule for check
    uint32_t address = 0;  // mem: the first physical address the CPU changed
    uint32_t length = 0;   // mem: up to the last changed byte
};

// One line of the trace file, without the line feed:
// "<ns> in 0534 80", "<ns> out 0534 40", "<ns> cli", "<ns> sti", "<ns> hlt",
// "<ns> int 0f", "<ns> iret", "<ns> mem 02a000 2756" (the CPU's stores into
// the DMA storage while a transfer runs, first address in hex and length),
// "<ns> check late_fill" (a protocol finding, named as in the report).
std::string format_trace_event(const TraceEvent& event);

// The port access under way or last made, kept in one word so that keeping
// it costs a bus cycle two stores: the port, the value, then the flags.
class LastAccess {
public:
    void read_begun(uint16_t port) { word_ = kMade | port; }
    void read_done(uint16_t port, uint8_t value) { word_ = kMade | kDone | uint32_t{value} << 16 | port; }
    void written(uint16_t port, uint8_t value) { word_ = kMade | kWrite | kDone | uint32_t{value} << 16 | port; }
    // As the trace writes it ("out 0534 40", "in 0534" while the read is
    // under way), or "none".
    std::string text() const;

private:
    static constexpr uint32_t kMade = 1u << 24;
    static constexpr uint32_t kWrite = 1u << 25;
    static constexpr uint32_t kDone = 1u << 26;  // a read's value is known
    uint32_t word_ = 0;
};

class Trace {
public:
    explicit Trace(Attention& attention) : attention_(attention) {}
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

    void set_enabled(bool on);

    bool enabled_ = false;
    Attention& attention_;  // trace: told of enabled_
    bool in_memory_ = false;
    std::FILE* file_ = nullptr;
    std::string path_;
    std::string error_;
    std::vector<TraceEvent> captured_;
};

}  // namespace sim
