// The machine under the real-time clock: the interrupt rules hold while a
// device thread runs the chips, and a real-time play writes the same bytes
// as a virtual one.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "audio/null.h"
#include "driver/tonevale.h"
#include "hw/hw.h"
#include "hw/host/sim_binding.h"
#include "sim/promptness.h"
#include "tests/support/driver_reset.h"
#include "tests/support/run_program.h"
#include "tests/support/test_machine.h"

namespace tvtest {
namespace {

sim::MachineConfig RealtimeMachine() {
    sim::MachineConfig config;
    config.clock = sim::ClockKind::realtime;
    config.output = "null";
    return config;
}

TEST(Realtime, NoInterruptIsTakenWhileTheMainLineHasThemDisabled) {
    ResetDriver();
    SettingsDir settings(DefaultIni());
    TestMachine tm(RealtimeMachine());
    ASSERT_EQ(OpenDriver(), 0);
    ASSERT_EQ(StartDigitalAudio(48000, 1, 1, 0), 0);  // a half every 14.4 ms

    DisableInterrupts();
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
    EXPECT_EQ(DriverState.FreeBuffer.load(), nullptr);
    EXPECT_EQ(DriverState.HalfIndex.load(), 0);
    // The codec's interrupt stays pending (its INT is never acknowledged
    // meanwhile, so the line makes no second edge): exactly one is taken.
    EnableInterrupts();
    EXPECT_EQ(DriverState.FreeBuffer.load(), DriverState.DmaBlock);
    EXPECT_EQ(DriverState.HalfIndex.load(), 1);

    StopDigitalAudio();
    CloseDriver();
}

// Opens the driver, plays, takes count halves as they fill (each the other
// half from the one before), then stops and closes.
void TakeAlternatingHalves(int count) {
    ASSERT_EQ(OpenDriver(), 0);
    ASSERT_EQ(StartDigitalAudio(48000, 1, 1, 0), 0);
    for (int n = 0; n < count; ++n) {
        uint8_t* half = nullptr;
        while (!(half = TakeFreeBuffer())) WaitForInterrupt();
        EXPECT_EQ(half, DriverState.DmaBlock + (n % 2) * kHalfBlockBytes) << n;
    }
    StopDigitalAudio();
    CloseDriver();
}

TEST(Realtime, HaltReturnsWithEachHalfAndTheHalvesAlternate) {
    ResetDriver();
    SettingsDir settings(DefaultIni());
    TestMachine tm(RealtimeMachine());
    TakeAlternatingHalves(6);
    std::string error;
    ASSERT_TRUE(tm.machine().shutdown(error));  // the device thread has stopped
    // Every routine was entered with the interrupt flag clear and never nested:
    // the trace alternates int and iret.
    bool inside = false;
    for (const sim::TraceEvent& e : tm.trace()) {
        if (e.kind == sim::TraceKind::int_enter) {
            EXPECT_FALSE(inside);
            inside = true;
        } else if (e.kind == sim::TraceKind::iret) {
            EXPECT_TRUE(inside);
            inside = false;
        }
    }
}

// A host that refuses every scheduling request, as an old kernel under an
// ordinary user does, and counts how often it was asked.
std::atomic<int> scheduler_asked{0};
int Refuse() {
    ++scheduler_asked;
    errno = EPERM;
    return -1;
}
constexpr sim::SchedulerCalls kRefusingHost{
    [](sim::Scheduling&) { return Refuse(); }, [](const sim::Scheduling&) { return Refuse(); },
    [](uint64_t&) { return Refuse(); }, [](uint64_t) { return Refuse(); }};

// Only the real-time clock asks the host to run its threads promptly, and a
// host that refuses leaves the play as it was, only less prompt.
TEST(Realtime, OnlyTheRealTimeClockAsksTheHostAndARefusalChangesNothing) {
    for (const sim::ClockKind clock : {sim::ClockKind::realtime, sim::ClockKind::virtual_time}) {
        const bool realtime = clock == sim::ClockKind::realtime;
        SCOPED_TRACE(realtime ? "real time" : "virtual");
        scheduler_asked = 0;
        sim::replace_scheduler_calls(&kRefusingHost);
        ResetDriver();
        SettingsDir settings(DefaultIni());
        sim::MachineConfig config = RealtimeMachine();
        config.clock = clock;
        {
            TestMachine tm(config);
            TakeAlternatingHalves(4);
            std::string error;
            EXPECT_TRUE(tm.machine().shutdown(error)) << error;
            EXPECT_EQ(error, "");
        }
        sim::replace_scheduler_calls(nullptr);
        if (realtime) EXPECT_GT(scheduler_asked.load(), 0);
        else EXPECT_EQ(scheduler_asked.load(), 0);
    }
}

// The halted main line is raised for the play (a real-time policy, or a
// short slice and exact timers), and the program's thread is its own again
// after it, whatever this host granted.
TEST(Realtime, TheMainLineGetsItsOwnSchedulingBackAfterThePlay) {
    const sim::SchedulerCalls& host = sim::host_scheduler_calls();
    sim::Scheduling before, after;
    uint64_t slack_before = 0, slack_after = 0;
    ASSERT_EQ(host.get(before), 0);
    ASSERT_EQ(host.get_timer_slack(slack_before), 0);
    ResetDriver();
    SettingsDir settings(DefaultIni());
    {
        TestMachine tm(RealtimeMachine());
        ASSERT_EQ(OpenDriver(), 0);
        ASSERT_EQ(StartDigitalAudio(48000, 1, 1, 0), 0);
        while (!TakeFreeBuffer()) WaitForInterrupt();
        StopDigitalAudio();
        CloseDriver();
        std::string error;
        ASSERT_TRUE(tm.machine().shutdown(error)) << error;
    }
    ASSERT_EQ(host.get(after), 0);
    ASSERT_EQ(host.get_timer_slack(slack_after), 0);
    EXPECT_EQ(after.policy, before.policy);
    EXPECT_EQ(after.priority, before.priority);
    EXPECT_EQ(after.nice, before.nice);
    EXPECT_EQ(after.slice, before.slice);
    EXPECT_EQ(slack_after, slack_before);
}

// Here the handler runs on the device thread while the main line takes, so a
// publication can land in the middle of a take: none may be lost or taken
// twice. The mailbox holds one half, so a main line that the host leaves
// unscheduled for a whole half (14.4 ms here) misses one by design; each such
// gap excuses as many publications as fit in it, and no other may be missing.
TEST(Realtime, EveryPublicationIsTakenWhileTheHandlerRunsBeside) {
    using Clock = std::chrono::steady_clock;
    // Two publications are at least this far apart: a half, less an interrupt
    // taken early by the device thread's lead and the one before it late.
    constexpr auto kSpacing = std::chrono::microseconds(kHalfBlockBytes * 1'000'000LL / (48000 * 4)) -
                              2 * std::chrono::nanoseconds(sim::RealTime::kMaxLead);
    ResetDriver();
    SettingsDir settings(DefaultIni());
    TestMachine tm(RealtimeMachine());
    ASSERT_EQ(OpenDriver(), 0);
    ASSERT_EQ(StartDigitalAudio(48000, 1, 1, 0), 0);
    std::vector<uint8_t*> taken;
    size_t excused = 0;
    auto last = Clock::now();
    const auto gap = [&] {
        const auto now = Clock::now();
        excused += static_cast<size_t>((now - last) / kSpacing);
        last = now;
    };
    while (taken.size() < 40) {
        if (uint8_t* half = TakeFreeBuffer()) taken.push_back(half);
        gap();
    }
    StopDigitalAudio();
    gap();
    std::string error;
    ASSERT_TRUE(tm.machine().shutdown(error));
    if (uint8_t* last_half = TakeFreeBuffer()) taken.push_back(last_half);  // one may have come with the stop

    size_t published = 0;
    for (const sim::TraceEvent& e : tm.trace())
        if (e.kind == sim::TraceKind::int_enter) ++published;
    ASSERT_LE(taken.size(), published) << "a half was taken twice";
    EXPECT_LE(published - taken.size(), excused) << "publications lost while the main line kept polling";

    // The halves alternate from the first; a half taken twice running means
    // that one between was missed.
    const size_t missed = published - taken.size();
    size_t repeats = 0;
    for (size_t i = 0; i < taken.size(); ++i) {
        EXPECT_TRUE(taken[i] == DriverState.DmaBlock || taken[i] == DriverState.DmaBlock + kHalfBlockBytes) << i;
        if (i > 0) repeats += taken[i] == taken[i - 1];
    }
    if (missed == 0) {
        EXPECT_EQ(taken.front(), DriverState.DmaBlock);
    }
    EXPECT_LE(repeats, missed);
}

// An ISA I/O cycle lasts 1 us however fast the host is: the accesses are a
// microsecond apart in the machine's time, and what they run ahead of the
// host's is slept off, so a loop of reads lasts at least as long as its cycles.
TEST(Realtime, BusAccessesTakeTheirCycleOnTheHostToo) {
    TestMachine tm(RealtimeMachine());
    tm.clear_trace();
    constexpr int kReads = 20000;
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kReads; ++i) PortRead(0x334);
    const auto elapsed = std::chrono::steady_clock::now() - start;
    // All but the last slice of the debt has been slept off.
    EXPECT_GE(std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count(),
              kReads * sim::Clock::kIoCycle - sim::RealTime::kBusSlice);
    const std::vector<sim::TraceEvent>& trace = tm.trace();
    ASSERT_EQ(trace.size(), static_cast<size_t>(kReads));
    for (size_t i = 1; i < trace.size(); ++i) ASSERT_GE(trace[i].time - trace[i - 1].time, sim::Clock::kIoCycle) << i;
}

// The machine wakes for the next line event, at most once for each
// interrupt (the halted main line, not the device thread too), and a write
// that leaves that event where it was does not wake it.
TEST(Realtime, TheMachineWakesAtMostOncePerInterruptAndNotForWrites) {
    ResetDriver();
    SettingsDir settings(DefaultIni());
    TestMachine tm(RealtimeMachine());
    ASSERT_EQ(OpenDriver(), 0);
    ASSERT_EQ(StartDigitalAudio(48000, 1, 1, 0), 0);  // a half every 14.4 ms
    const auto interrupts = [&] {
        size_t n = 0;
        for (const sim::TraceEvent& e : tm.trace()) n += e.kind == sim::TraceKind::int_enter;
        return n;
    };
    const auto wait_halves = [](int halves) {
        for (int taken = 0; taken < halves;) {
            DisableInterrupts();
            if (TakeFreeBuffer()) {
                EnableInterrupts();
                ++taken;
            } else {
                EnableInterruptsAndWait();
            }
        }
    };
    wait_halves(2);
    DisableInterrupts();
    const size_t interrupts_before = interrupts();
    const uint64_t wakeups_before = tm.machine().chip_wakeups();
    EnableInterrupts();
    const uint8_t mask = PortRead(0x21);
    for (int i = 0; i < 3000; ++i) PortWrite(0x21, mask);  // the same mask: nothing changes
    wait_halves(10);
    DisableInterrupts();
    const size_t taken = interrupts() - interrupts_before;
    const uint64_t wakeups = tm.machine().chip_wakeups() - wakeups_before;
    EnableInterrupts();
    StopDigitalAudio();
    CloseDriver();
    EXPECT_GE(taken, 10u);
    EXPECT_LE(wakeups, taken + 2);
}

// A sink that plays as the host's time comes and asks for a block every
// 256 frames, as a host audio device does.
struct RealTimeSink final : audio::AudioSink {
    void play(const audio::AudioFormat&, const uint8_t*, int) override {}
    double feed_interval() const override { return 256.0 / 48000; }
};

struct Waits {
    size_t interrupts = 0;
    uint64_t wakeups = 0;
    sim::Nanos most_ahead = 0;  // the lead after a halt and a reading of the clock
};

size_t Interrupts(const std::vector<sim::TraceEvent>& trace) {
    size_t n = 0;
    for (const sim::TraceEvent& e : trace) n += e.kind == sim::TraceKind::int_enter;
    return n;
}

// The player's wait for each of halves halves, as it reads the clock between.
Waits WaitHalves(sim::Machine& machine, int halves) {
    Waits w;
    w.interrupts = Interrupts(machine.trace().captured());
    w.wakeups = machine.chip_wakeups();
    for (int taken = 0; taken < halves;) {
        (void)MonotonicMillis();
        w.most_ahead = std::max(w.most_ahead, machine.lead_over_host());
        DisableInterrupts();
        if (TakeFreeBuffer()) ++taken;
        EnableInterruptsAndWait();
    }
    DisableInterrupts();
    w.interrupts = Interrupts(machine.trace().captured()) - w.interrupts;
    w.wakeups = machine.chip_wakeups() - w.wakeups;
    EnableInterrupts();
    return w;
}

std::unique_ptr<sim::Machine> RealtimeOn(std::unique_ptr<audio::AudioSink> sink, const std::string& trace) {
    audio::Services services{std::move(sink), std::make_unique<audio::SilenceInput>()};
    std::string error;
    sim::MachineConfig config = RealtimeMachine();
    config.trace = trace;
    auto machine = sim::Machine::create(config, std::move(services), error);
    EXPECT_TRUE(machine) << error;
    if (machine && !hw::BindMachine(machine.get(), error)) ADD_FAILURE() << error;
    if (machine) machine->trace().capture_in_memory(true);
    return machine;
}

// A sink that takes blocks whenever lets a halt run the machine ahead of the
// host's time, never beyond kMaxAhead, so that one wake-up serves several
// interrupts and reading the clock does not sleep the lead off; one that
// plays in real time gets no lead, nor does a run whose trace file shows the
// host's pace, and the machine wakes for each interrupt.
TEST(Realtime, AHaltRunsAheadOnlyWhereTheSinkTakesBlocksWhenever) {
    constexpr sim::Nanos kPeriod = kHalfBlockBytes * 1'000'000'000LL / (48000 * 4);
    // After a wake-up for one interrupt, the later ones within the lead.
    constexpr size_t kPerWakeup = 1 + (sim::RealTime::kMaxAhead - sim::RealTime::kMaxLead) / kPeriod;
    struct Case {
        const char* sink;
        std::function<std::unique_ptr<audio::AudioSink>()> make;
        bool traced;
        bool ahead;
    };
    const auto null = [] { return std::make_unique<audio::NullSink>(); };
    const Case cases[] = {
        {"null", null, false, true},
        {"real-time", [] { return std::make_unique<RealTimeSink>(); }, false, false},
        {"null, traced", null, true, false},
    };
    const std::string trace_path = testing::TempDir() + "realtime_ahead.trace";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sink);
        ResetDriver();
        SettingsDir settings(DefaultIni());
        std::unique_ptr<sim::Machine> machine = RealtimeOn(c.make(), c.traced ? trace_path : std::string());
        ASSERT_TRUE(machine);
        ASSERT_EQ(OpenDriver(), 0);
        ASSERT_EQ(StartDigitalAudio(48000, 1, 1, 0), 0);
        (void)WaitHalves(*machine, 2);
        const Waits w = WaitHalves(*machine, 24);
        StopDigitalAudio();
        CloseDriver();
        std::string error;
        EXPECT_TRUE(machine->shutdown(error)) << error;
        hw::BindMachine(nullptr, error);
        std::remove(trace_path.c_str());
        ASSERT_GE(w.interrupts, 24u);
        if (c.ahead) {
            EXPECT_LE(w.wakeups, w.interrupts / kPerWakeup + 2);
            EXPECT_GT(w.most_ahead, sim::RealTime::kBusSlice);
            EXPECT_LE(w.most_ahead, sim::RealTime::kMaxAhead + sim::RealTime::kBusSlice);
        } else {
            EXPECT_GE(w.wakeups + 2, w.interrupts);
            EXPECT_LE(w.most_ahead, sim::RealTime::kMaxLead + sim::RealTime::kBusSlice);
        }
    }
}

// Once the break descriptor is readable a halt ends without waiting for an
// interrupt or its bound, and the machine runs ahead no more.
TEST(Realtime, ABreakEndsAHaltAtOnceAndTheLeadWithIt) {
    ResetDriver();
    SettingsDir settings(DefaultIni());
    TestMachine tm(RealtimeMachine());
    int ends[2];
    ASSERT_EQ(pipe(ends), 0);
    tm.machine().wake_halts_on(ends[0]);
    ASSERT_EQ(OpenDriver(), 0);
    const char byte = 0;
    ASSERT_EQ(write(ends[1], &byte, 1), 1);
    const uint64_t wakeups = tm.machine().chip_wakeups();
    const size_t interrupts = Interrupts(tm.trace());
    WaitForInterrupt();  // nothing interrupts: the halt would last its bound
    EXPECT_EQ(tm.machine().chip_wakeups(), wakeups);
    EXPECT_EQ(Interrupts(tm.trace()), interrupts);

    ASSERT_EQ(StartDigitalAudio(48000, 1, 1, 0), 0);
    const Waits w = WaitHalves(tm.machine(), 8);
    EXPECT_LE(w.most_ahead, sim::RealTime::kMaxLead + sim::RealTime::kBusSlice);
    StopDigitalAudio();
    CloseDriver();
    close(ends[0]);
    close(ends[1]);
}

TEST(Realtime, TenSecondsOfFortyEightKiloHertzStereoArriveExactly) {
    const std::string data = SampleData(48000 * 4 * 10, 7);
    PlayerRun run;
    run.machine({{"Clock", "realtime"}});
    run.write("ten.wav", WaveFile(48000, 16, 2, data));
    ProgramResult result = run.run({"ten.wav"}, "p");
    ASSERT_EQ(result.exit_status, 0) << result.out << result.err;
    WaveContents out = run.output();
    ASSERT_TRUE(out.ok);
    EXPECT_EQ(CheckPlays(out.data, 0x00, data, 1), "");
}

}  // namespace
}  // namespace tvtest
