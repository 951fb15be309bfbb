// The machine's time: one clock that every chip reads at its ports, and the
// next event of every chip with events of its own, kept as one minimum, so
// that a step of time between events costs one comparison.
#pragma once

#include <vector>

#include "sim/port_device.h"

namespace sim {

// A chip whose state changes with time on its own (the codec's frames, the
// timer's output). The clock runs it up to a moment; at its ports it reads
// the clock's time, and after a write that moved its next event it asks the
// clock to plan again.
class TimedChip {
public:
    virtual ~TimedChip() = default;
    // Its next timed change, or kNever.
    virtual Nanos next_event() const = 0;
    // The next moment at which an interrupt request can change without a port
    // access; the events before it change nothing that the CPU can see.
    virtual Nanos next_line_event() const { return next_event(); }
    // Its events up to t, in time order.
    virtual void run_until(Nanos t) = 0;
};

class Clock {
public:
    // One 8-bit ISA I/O cycle, rounded to a whole microsecond.
    static constexpr Nanos kIoCycle = 1000;

    explicit Clock(Nanos start = 0) : now_(start) {}
    Clock(const Clock&) = delete;
    Clock& operator=(const Clock&) = delete;

    Nanos now() const { return now_; }

    // A chip that the clock runs; at every step the chips run in the order
    // they were added.
    void add(TimedChip& chip);

    // Time runs to t: the chips' events up to t first, if any is due.
    void advance_to(Nanos t) {
        if (t >= next_due_) [[unlikely]]
            run_chips(t);
        if (t > now_) now_ = t;
    }
    // One bus cycle's time.
    void bus_cycle() { advance_to(now_ + kIoCycle); }
    // One bus cycle's time when no chip's event falls in it; false, with the
    // time left as it was, when one does.
    bool quiet_bus_cycle() {
        const Nanos t = now_ + kIoCycle;
        if (t >= next_due_) return false;
        now_ = t;
        return true;
    }

    // Takes the minimum of the chips' next events again; after anything that
    // may have moved one of them other than their own run.
    void plan();
    Nanos next_due() const { return next_due_; }
    // The soonest moment at which a chip can change an interrupt request.
    Nanos next_line_event() const;
    // While the chips run, the moment they are run to: what a chip's event
    // does then happened by that time at the latest.
    Nanos running_to() const { return running_to_; }

private:
    void run_chips(Nanos t);

    Nanos now_;
    Nanos next_due_ = kNever;
    Nanos running_to_ = 0;
    std::vector<TimedChip*> chips_;
};

}  // namespace sim
