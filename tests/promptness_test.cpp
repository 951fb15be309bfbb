// What a thread that keeps the machine's real time asks of the host's
// scheduler, against a host that grants, refuses or ignores each request,
// and that it gives back exactly what it changed.
#include "sim/promptness.h"

#include <gtest/gtest.h>
#include <sched.h>

#include <cerrno>
#include <string>

namespace tvtest {
namespace {

constexpr uint64_t kResetOnFork = 0x01;  // SCHED_FLAG_RESET_ON_FORK in sched_setattr(2)
constexpr uint64_t kHostSlice = 3'000'000;
constexpr uint64_t kHostSlack = 50'000;  // prctl(2): the default timer slack

// How the host takes an ordinary thread's slice.
enum class Slices { taken, ignored, refused };

// A host's scheduler for the calling thread, by the rules of sched(7): an
// unprivileged thread gets no real-time policy and may not clear the flag
// that resets its children.
struct FakeHost {
    bool privileged = false;
    Slices slices = Slices::taken;
    sim::Scheduling thread{SCHED_OTHER, 0, 0, 0, kHostSlice};
    uint64_t slack = kHostSlack;
    int sets = 0;  // requests that the host took
};
FakeHost host;

int fake_get(sim::Scheduling& out) {
    out = host.thread;
    return 0;
}

int fake_set(const sim::Scheduling& wanted) {
    const bool realtime = wanted.policy == SCHED_FIFO || wanted.policy == SCHED_RR;
    const bool clears_reset = (host.thread.flags & kResetOnFork) && !(wanted.flags & kResetOnFork);
    if (!host.privileged && (realtime || clears_reset || wanted.nice < host.thread.nice)) {
        errno = EPERM;
        return -1;
    }
    const bool asks_slice = !realtime && wanted.slice != host.thread.slice;
    if (asks_slice && host.slices == Slices::refused) {
        errno = EINVAL;
        return -1;
    }
    host.thread = wanted;
    if (realtime) host.thread.slice = 0;
    if (!realtime && host.slices == Slices::ignored) host.thread.slice = 0;
    ++host.sets;
    return 0;
}

int fake_get_slack(uint64_t& ns) {
    ns = host.slack;
    return 0;
}

int fake_set_slack(uint64_t ns) {
    host.slack = ns;
    return 0;
}

constexpr sim::SchedulerCalls kFakeCalls{fake_get, fake_set, fake_get_slack, fake_set_slack};

class PromptnessTest : public ::testing::Test {
protected:
    void SetUp() override {
        host = FakeHost{};
        sim::replace_scheduler_calls(&kFakeCalls);
    }
    void TearDown() override { sim::replace_scheduler_calls(nullptr); }
};

struct Case {
    const char* name;
    bool privileged;
    Slices slices;
    uint32_t own_policy;
    sim::Promptness::Grant grant;
    uint32_t policy;  // while raised
    uint64_t slice;
    uint64_t slack;
};

TEST_F(PromptnessTest, EachHostGrantsWhatItCanAndGetsItsOwnBack) {
    using Grant = sim::Promptness::Grant;
    const Case cases[] = {
        {"root", true, Slices::taken, SCHED_OTHER, Grant::realtime, SCHED_FIFO, 0, kHostSlack},
        {"an ordinary user", false, Slices::taken, SCHED_OTHER, Grant::short_slice, SCHED_OTHER, 100'000, 1},
        {"a batch job", false, Slices::taken, SCHED_BATCH, Grant::short_slice, SCHED_BATCH, 100'000, 1},
        {"a kernel that ignores slices", false, Slices::ignored, SCHED_OTHER, Grant::none, SCHED_OTHER, 0, 1},
        {"a kernel that refuses them", false, Slices::refused, SCHED_OTHER, Grant::none, SCHED_OTHER, kHostSlice, 1},
        {"an idle-class thread", false, Slices::taken, SCHED_IDLE, Grant::none, SCHED_IDLE, kHostSlice, kHostSlack},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        host = FakeHost{};
        host.privileged = c.privileged;
        host.slices = c.slices;
        host.thread.policy = c.own_policy;
        host.thread.nice = 5;
        const sim::Scheduling own = host.thread;

        sim::Promptness promptness;
        EXPECT_EQ(promptness.raise(10), c.grant);
        EXPECT_EQ(host.thread.policy, c.policy);
        EXPECT_EQ(host.thread.slice, c.slice);
        EXPECT_EQ(host.slack, c.slack);
        if (c.policy == SCHED_FIFO) {
            EXPECT_EQ(host.thread.priority, 10u);
        } else {
            EXPECT_EQ(host.thread.nice, 5) << "an ordinary user may not undo a nicer setting";
        }

        promptness.restore();
        EXPECT_EQ(host.thread.policy, own.policy);
        EXPECT_EQ(host.thread.nice, own.nice);
        EXPECT_EQ(host.thread.flags, own.flags);
        EXPECT_EQ(host.slack, kHostSlack);
        if (c.slices != Slices::ignored) {
            EXPECT_EQ(host.thread.slice, own.slice);
        }
    }
}

// A thread whose children must not inherit its request sets the flag that
// resets them; an ordinary user may not clear it again, so giving back
// keeps it rather than fail and leave the short slice behind.
TEST_F(PromptnessTest, ChildrenResetSurvivesGivingBackAsAnOrdinaryUser) {
    sim::Promptness promptness;
    EXPECT_EQ(promptness.raise(10, sim::Promptness::kChildrenReset), sim::Promptness::Grant::short_slice);
    EXPECT_EQ(host.thread.flags & kResetOnFork, kResetOnFork);
    promptness.restore();
    EXPECT_EQ(host.thread.slice, kHostSlice);
    EXPECT_EQ(host.thread.flags & kResetOnFork, kResetOnFork);
}

TEST_F(PromptnessTest, GivingBackTwiceOrWithoutARequestChangesNothing) {
    sim::Promptness promptness;
    promptness.restore();
    EXPECT_EQ(host.sets, 0);
    promptness.raise(10);
    promptness.restore();
    const int sets = host.sets;
    host.thread.slice = 7'000'000;  // the thread's own later choice
    promptness.restore();
    EXPECT_EQ(host.sets, sets);
    EXPECT_EQ(host.thread.slice, 7'000'000u);
}

}  // namespace
}  // namespace tvtest
