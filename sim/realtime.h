// The clock under Clock=realtime: the machine's time follows the host's
// monotonic clock, the chips run up to each event that can change a line
// (in a halted main line, or else in a device thread beside a busy one)
// with a sleep until the next in between, and bus accesses that run ahead
// of the host's time are slept off.
#pragma once

#include <pthread.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "sim/attention.h"
#include "sim/clock.h"
#include "sim/promptness.h"

namespace sim {

// A timer that one thread sleeps on and any thread may set, clear or ring
// without waking the sleeper before its time: moving a sleeper's wake-up
// costs no wake-up. Its time is the host's monotonic clock's.
class Alarm {
public:
    Alarm() = default;
    ~Alarm();
    Alarm(const Alarm&) = delete;
    Alarm& operator=(const Alarm&) = delete;

    // False, with one line in error, when the host gives no timer.
    bool open(std::string& error);
    void set(std::chrono::steady_clock::time_point when) const;
    void clear() const;
    void ring() const;
    // Blocks until the alarm rings (or a signal comes), or until also (when
    // not -1) is readable: true in that case. The sleeper sets the alarm
    // before each wait.
    bool wait(int also = -1) const;

private:
    int fd_ = -1;
};

class RealTime {
public:
    // Under the real-time clock a halt that nothing interrupts ends with the
    // tick of the PC's timer (18.2 Hz), as an idle HLT under DOS does: a
    // waiting main line then wakes for its interrupts and little else.
    static constexpr Nanos kHaltBound = 54'925'000;
    // The thread that runs the chips sleeps until the next event that can
    // change a line, or until the audio sink wants its next block. It wakes early by about
    // as much as the host has lately been late to wake it, at least kMinLead
    // and at most kMaxLead, and takes an event that close at once: the
    // machine's time may then lead the host's by that much, and the
    // interrupt comes on time.
    static constexpr Nanos kMinLead = 20'000;
    static constexpr Nanos kMaxLead = 1'000'000;
    // Bus accesses that run ahead of their 1 us each are slept off once the
    // machine's time leads the host's by this much (always more than a lead).
    static constexpr Nanos kBusSlice = 2'000'000;
    // The device thread's real-time priority, where the host grants one:
    // below the host audio's callback, far below a sound server's own.
    static constexpr int kDevicePriority = 10;
    // A halted main line whose sound goes where nothing plays it as it comes
    // (no sink, a file), and whose host's pace no trace records, runs the
    // machine's time ahead of the host's by up to this much: the interrupts
    // that fall within it are taken at once, and one sleep serves several.
    // Every rule is judged in the machine's own time, so nothing changes
    // there; the program's work only lands that much early on the host. A
    // sink that plays in real time gets no such lead: it takes its frames as
    // the host's time comes.
    static constexpr Nanos kMaxAhead = 50'000'000;
    // A processor that steps the clock itself catches up with the host's
    // time after this many instructions.
    static constexpr int kSyncInstructions = 1024;

    // The lock of one operation, taken only while a device thread runs.
    class Lock {
    public:
        explicit Lock(const RealTime& rt) : mutex_(rt.threaded_ ? &rt.mutex_ : nullptr) {
            if (mutex_) mutex_->lock();
        }
        ~Lock() {
            if (mutex_) mutex_->unlock();
        }
        Lock(const Lock&) = delete;
        Lock& operator=(const Lock&) = delete;

    private:
        std::recursive_mutex* mutex_;
    };

    RealTime(Clock& clock, Attention& attention) : clock_(clock), attention_(attention) {}
    ~RealTime() { stop(); }
    RealTime(const RealTime&) = delete;
    RealTime& operator=(const RealTime&) = delete;

    // From now on the clock's time is the host's; a sink that plays in real
    // time wants frames every feed_interval seconds (0: whenever) while the
    // feeder has events. A halt may run ahead (kMaxAhead) where the sink
    // takes frames whenever and may_lead: where no trace shows the host's
    // pace.
    void start(double feed_interval, const TimedChip& feeder, bool may_lead);
    // The device thread: serve takes the interrupts that are due and says
    // whether it took one. False, with one line in error, when the host
    // gives no timer for it.
    bool start_device_thread(std::function<bool()> serve, std::string& error);
    // Stops the device thread, and puts the main line's policy back.
    void stop();
    bool threaded() const { return threaded_; }
    std::recursive_mutex& mutex() const { return mutex_; }

    Nanos host_now() const;
    // An operation starts at the host's time, or when the one before it
    // ended, whichever is later; the host's time is returned.
    Nanos catch_up() {
        const Nanos host = host_now();
        if (host >= clock_.now()) granted_ = 0;
        clock_.advance_to(std::max(clock_.now(), host));
        return host;
    }
    // How far bus accesses have run the machine's time ahead of host (the
    // host's time read at the operation's start), beyond the lead that a
    // halt granted, once that is worth a sleep: the time to sleep until. The
    // program's main line pays it, never a routine.
    Nanos bus_debt(bool in_routine, Nanos host) const {
        if (in_routine) return 0;
        return clock_.now() - granted_ - host > kBusSlice ? clock_.now() - granted_ : 0;
    }
    void pay_bus_debt(Nanos until) const;
    // One instruction of a processor that steps the clock itself: now and
    // then the clock catches up with the host's and the debt is paid.
    void instruction(bool in_routine) {
        if (++unsynced_instructions_ >= kSyncInstructions) sync(in_routine);
    }

    // A write may have brought the next event closer than the device thread
    // planned for.
    void wake_device_if_sooner(bool in_routine);
    // A halted main line runs the chips itself, up to each event and asleep
    // in between, while the device thread sleeps: one wake-up serves an
    // interrupt. take takes the interrupts that are due and says whether it
    // took one; the halt ends then, when the device thread took one, or after
    // kHaltBound.
    void halt_main_line(std::unique_lock<std::recursive_mutex>& lock, const std::function<bool()>& take);
    void interrupt_taken() { ++interrupts_taken_; }
    // From now on a halted main line also wakes, and ends its halt, once fd
    // is readable (the terminal's break signals write into it), and the
    // machine no longer runs ahead: the program answers a break at once.
    void wake_halts_on(int fd) { wake_fd_ = fd; }
    // How far the machine's time leads the host's (negative: it lags).
    Nanos lead_over_host() const { return clock_.now() - host_now(); }
    // A halt without a device thread: the host's time runs until requested()
    // or for bound, taking an event within the lead at once.
    bool run_until_request(Nanos bound, const std::function<bool()>& requested);

    // How often a thread woke to run the chips: the device thread, or a
    // halted main line.
    uint64_t chip_wakeups() const;

private:
    void sync(bool in_routine);
    // Runs the chips to the host's time, or to an event within the lead;
    // planned is when the thread that runs them meant to wake.
    void run_chips_to_host(Nanos planned);
    // Within the lead that the sink allows, the chips go to the next event
    // at once; false when it is further off.
    bool run_ahead();
    // Sleeps the halted main line until planned; false when the break
    // descriptor woke it.
    bool sleep_halted(std::unique_lock<std::recursive_mutex>& lock, Nanos planned);
    void plan_device();
    void replan_device();
    void device_loop();
    static void raise_device_priority();
    void raise_main_line();
    void restore_main_line();
    Nanos device_wake_time() const;
    void note_wake_lateness(Nanos late);

    Clock& clock_;
    Attention& attention_;  // device_thread: while it runs
    const TimedChip* feeder_ = nullptr;
    std::function<bool()> serve_;
    int unsynced_instructions_ = 0;

    // The main line and the device thread each hold the lock for one whole
    // operation (an interrupt routine included), so port accesses stay
    // atomic. Without a device thread there is no lock.
    mutable std::recursive_mutex mutex_;
    Alarm device_alarm_;  // the device thread sleeps on it
    Alarm halt_alarm_;    // a halted main line sleeps on it
    std::thread device_;
    bool threaded_ = false;
    bool main_line_raised_ = false;  // the first real-time halt has been
    pthread_t main_line_{};
    Promptness main_line_promptness_;
    bool stopping_ = false;
    bool main_line_halted_ = false;  // and running the chips: the device thread sleeps
    uint64_t interrupts_taken_ = 0;
    std::chrono::steady_clock::time_point epoch_;
    Nanos device_sleep_until_ = kNever;
    Nanos lead_ = kMinLead;
    std::array<Nanos, 32> lateness_{};  // the device thread's latest wake-ups, how late each came
    size_t lateness_next_ = 0;
    uint64_t chip_wakeups_ = 0;
    Nanos feed_period_ = kNever;  // how often the audio sink wants frames
    Nanos max_ahead_ = 0;         // how far a halt may run the machine ahead: kMaxAhead or 0
    Nanos granted_ = 0;           // the lead the last halt left, which bus accesses need not pay
    int wake_fd_ = -1;
};

}  // namespace sim
