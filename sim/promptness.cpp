#include "sim/promptness.h"

#include <sched.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>

namespace sim {
namespace {

// The system calls' own record (sched_setattr(2)), in its first published
// size, which every kernel that has the calls takes.
struct SchedAttr {
    uint32_t size;
    uint32_t sched_policy;
    uint64_t sched_flags;
    int32_t sched_nice;
    uint32_t sched_priority;
    uint64_t sched_runtime;  // an ordinary thread's slice (Linux 6.12 on)
    uint64_t sched_deadline;
    uint64_t sched_period;
};
static_assert(sizeof(SchedAttr) == 48);

constexpr uint64_t kResetOnFork = 0x01;  // SCHED_FLAG_RESET_ON_FORK

int host_get(Scheduling& out) {
    SchedAttr attr{};
    if (syscall(SYS_sched_getattr, 0, &attr, sizeof attr, 0) != 0) return -1;
    out = Scheduling{attr.sched_policy, attr.sched_flags, attr.sched_nice, attr.sched_priority, attr.sched_runtime};
    return 0;
}

int host_set(const Scheduling& wanted) {
    SchedAttr attr{};
    attr.size = sizeof attr;
    attr.sched_policy = wanted.policy;
    attr.sched_flags = wanted.flags;
    attr.sched_nice = wanted.nice;
    attr.sched_priority = wanted.priority;
    attr.sched_runtime = wanted.slice;
    return syscall(SYS_sched_setattr, 0, &attr, 0) == 0 ? 0 : -1;
}

int host_get_timer_slack(uint64_t& ns) {
    const int slack = prctl(PR_GET_TIMERSLACK, 0, 0, 0, 0);
    if (slack < 0) return -1;
    ns = static_cast<uint64_t>(slack);
    return 0;
}

int host_set_timer_slack(uint64_t ns) { return prctl(PR_SET_TIMERSLACK, ns, 0, 0, 0) == 0 ? 0 : -1; }

constexpr SchedulerCalls kHostCalls{host_get, host_set, host_get_timer_slack, host_set_timer_slack};
std::atomic<const SchedulerCalls*> current_calls{&kHostCalls};

const SchedulerCalls& calls() { return *current_calls.load(); }

bool ordinary(uint32_t policy) { return policy == SCHED_OTHER || policy == SCHED_BATCH; }

}  // namespace

const SchedulerCalls& host_scheduler_calls() { return kHostCalls; }

const SchedulerCalls* replace_scheduler_calls(const SchedulerCalls* replacement) {
    return current_calls.exchange(replacement ? replacement : &kHostCalls);
}

// A kernel before slices for ordinary threads takes the request and ignores
// it: the slice that it reports back tells.
Promptness::Grant Promptness::raise(int priority, bool children_reset) {
    const SchedulerCalls& host = calls();
    if (host.get(own_) != 0) return Grant::none;
    const uint64_t flags = (own_.flags & kResetOnFork) | (children_reset ? kResetOnFork : 0);
    own_.flags = flags;
    Scheduling wanted{};
    wanted.policy = SCHED_FIFO;
    wanted.flags = flags;
    wanted.priority = static_cast<uint32_t>(priority);
    changed_ = host.set(wanted) == 0;
    if (changed_) return Grant::realtime;
    if (!ordinary(own_.policy)) return Grant::none;
    wanted = own_;
    wanted.slice = kShortSlice;
    changed_ = host.set(wanted) == 0;
    Scheduling now;
    const bool shorter = changed_ && host.get(now) == 0 && now.slice == kShortSlice;
    slack_changed_ = host.get_timer_slack(own_slack_) == 0 && host.set_timer_slack(kTimerSlack) == 0;
    return shorter ? Grant::short_slice : Grant::none;
}

// A flag that keeps children from inheriting stays: an ordinary user may
// set it but not clear it.
void Promptness::restore() {
    const SchedulerCalls& host = calls();
    if (changed_) (void)host.set(own_);
    if (slack_changed_) (void)host.set_timer_slack(own_slack_);
    changed_ = slack_changed_ = false;
}

}  // namespace sim
