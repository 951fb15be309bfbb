// What a thread that keeps the machine's real time asks of the host's
// scheduler so that it runs on time with every core busy, and gives back
// when it is done.
#pragma once

#include <cstdint>

namespace sim {

// A thread's scheduling as the host reports it: its policy, and its
// priority, niceness and slice under that policy.
struct Scheduling {
    uint32_t policy = 0;
    uint64_t flags = 0;
    int32_t nice = 0;
    uint32_t priority = 0;
    uint64_t slice = 0;  // ns; 0: the host's own
};

// The host's scheduling calls on the calling thread, in the system calls'
// manner (0, or -1 with errno set). A test swaps them for a host that
// refuses or records.
struct SchedulerCalls {
    int (*get)(Scheduling& out);
    int (*set)(const Scheduling& wanted);
    int (*get_timer_slack)(uint64_t& ns);
    int (*set_timer_slack)(uint64_t ns);
};

// The host's own calls, and a way for a test to put in its own (nullptr:
// the host's again). The previous ones are returned.
const SchedulerCalls& host_scheduler_calls();
const SchedulerCalls* replace_scheduler_calls(const SchedulerCalls* calls);

// One thread's request, on that thread. First a real-time policy at the
// given priority; where the host refuses it (an ordinary user), an
// ordinary thread's shortest slice, so that on waking it preempts the
// threads that hold the core, and timers without slack. Whatever the host
// refuses is left as it was, silently: the run goes on, only less prompt.
class Promptness {
public:
    enum class Grant { none, realtime, short_slice };
    // The slice asked for where no real-time policy is granted: the
    // shortest that the host takes (0.1 ms).
    static constexpr uint64_t kShortSlice = 100'000;
    // The slack of the thread's timers then: none to speak of (1 ns; 0
    // would mean the host's default).
    static constexpr uint64_t kTimerSlack = 1;

    // A thread that never gives its request back may keep its children
    // from inheriting it (an ordinary user cannot clear that again).
    static constexpr bool kChildrenReset = true;

    // What the host granted: the policy, the short slice as the host
    // reports it back, or nothing.
    Grant raise(int priority, bool children_reset = false);
    // Puts back what raise changed, on the same thread.
    void restore();

private:
    bool changed_ = false;  // the host took a request: own_ goes back
    Scheduling own_;
    bool slack_changed_ = false;
    uint64_t own_slack_ = 0;
};

}  // namespace sim
