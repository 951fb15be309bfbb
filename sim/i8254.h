// The Intel 8254 programmable interval timer: offsets 0-2 are the counters,
// offset 3 takes control words (mode, access, latch and read-back commands).
// The input clock is the PC's 1.193182 MHz; channel 0's OUT drives IRQ 0.
//
// Modelled: modes 0, 2, 3 and 4 with their gate held high (so modes 1 and
// 5, which wait for a gate edge, never start), LSB/MSB/both access with
// the read and write flip-flops, counter latch, read-back of count and
// status (NULL COUNT from a count's last byte until the clock that loads
// it), a count of 0 meaning 65536, and mode 0's two-byte rewrite: the
// first byte stops the counter where it is and sets OUT low, the second
// loads the new count on the next clock. Not modelled: BCD counting (the
// flag is kept and read back), the gates of channels 1 and 2, any output
// but channel 0's, and a new count in modes 2 and 3 waiting for the end of
// the period (it takes effect on the next clock).
#pragma once

#include <array>
#include <cstdint>
#include <functional>

#include "sim/clock.h"
#include "sim/port_device.h"

namespace sim {

class I8254 final : public PortDevice, public TimedChip {
public:
    static constexpr int kChannels = 3;
    static constexpr int64_t kInputHz = 1'193'182;
    static constexpr uint16_t kControlOffset = 3;

    // The counters count by the clock's time, read at every access.
    explicit I8254(Clock& clock) : clock_(clock) { reset(); }
    // Power-on: every counter waits for a control word, OUT 0 low.
    void reset();

    uint8_t read(uint16_t offset) override;
    void write(uint16_t offset, uint8_t value) override;

    // Channel 0's OUT, which the machine takes to IRQ 0.
    std::function<void(bool)> on_out0_change;
    bool out0() const { return s_.out0; }

    // When channel 0's OUT changes next; kNever when it never will.
    Nanos next_event() const override { return next_event_; }
    // Cheap between events: the counters' ticks are brought up to date when
    // a port is accessed, not at every call.
    void run_until(Nanos t) override {
        if (next_event_ <= t) run_events(t);
    }

    // The input clock's ticks since power-on at time t, and the time of a tick.
    static int64_t ticks_at(Nanos t);
    static Nanos time_of_tick(int64_t tick);

private:
    enum class Access : uint8_t { latch = 0, low = 1, high = 2, both = 3 };

    struct Counter {
        uint8_t mode = 0;
        Access access = Access::both;
        bool bcd = false;
        bool programmed = false;  // a control word has been written
        bool loaded = false;      // a whole count has been written since
        bool held = false;        // mode 0: the first byte of a new count stopped counting
        uint16_t held_value = 0;  // where it stopped
        uint32_t count = 0;       // 1..65536
        int64_t start = 0;        // the tick at which counting began
        uint8_t write_low = 0;
        bool write_second = false;  // both: the next write is the high byte
        bool read_second = false;   // both: the next read is the high byte
        bool latched = false;
        uint16_t latch = 0;
        bool status_latched = false;
        uint8_t status = 0;
    };

    struct State {
        std::array<Counter, kChannels> counters{};
        int64_t now_tick = 0;
        bool out0 = false;
    };

    void run_events(Nanos t);
    void catch_up();
    void plan();
    void write_counter(uint16_t offset, uint8_t value);
    void control(uint8_t value);
    void read_back(uint8_t value);
    void load(Counter& c, uint16_t value);
    void hold(Counter& c);
    uint16_t value_of(const Counter& c) const;
    bool out_of(const Counter& c, int64_t tick) const;
    int64_t next_change(const Counter& c) const;
    uint8_t status_of(const Counter& c) const;
    void set_out0(bool level);

    Clock& clock_;
    State s_;
    Nanos next_event_ = kNever;
};

}  // namespace sim
