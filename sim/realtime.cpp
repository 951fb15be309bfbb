#include "sim/realtime.h"

#include <sys/prctl.h>

#include <algorithm>

namespace sim {

void RealTime::start(double feed_interval, const TimedChip& feeder) {
    epoch_ = std::chrono::steady_clock::now() - std::chrono::nanoseconds(clock_.now());
    feeder_ = &feeder;
    if (feed_interval > 0) feed_period_ = static_cast<Nanos>(feed_interval * 1e9);
}

void RealTime::start_device_thread(std::function<bool()> serve) {
    serve_ = std::move(serve);
    threaded_ = true;
    device_ = std::thread([this] { device_loop(); });
}

void RealTime::stop() {
    if (!device_.joinable()) return;
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    device_wake_.notify_all();
    taken_.notify_all();
    device_.join();
    threaded_ = false;
    restore_main_line();
}

Nanos RealTime::host_now() const {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - epoch_).count();
}

Nanos RealTime::bus_debt(bool in_routine) const {
    if (in_routine) return 0;
    const Nanos ahead = clock_.now() - host_now();
    return ahead > kBusSlice ? clock_.now() : 0;
}

void RealTime::pay_bus_debt(Nanos until) const {
    if (until > 0) std::this_thread::sleep_until(epoch_ + std::chrono::nanoseconds(until));
}

// The chips follow the host's clock, and time that port accesses have run
// ahead of it is slept off.
void RealTime::sync(bool in_routine) {
    unsynced_instructions_ = 0;
    catch_up();
    pay_bus_debt(bus_debt(in_routine));
}

uint64_t RealTime::device_wakeups() const {
    std::lock_guard lock(mutex_);
    return device_wakeups_;
}

// When the device thread must next run: a little before the next line event,
// or when the audio sink wants more frames while the feeder makes them.
Nanos RealTime::device_wake_time() const {
    Nanos wake = clock_.next_line_event();
    if (wake != kNever) wake -= lead_;
    if (feed_period_ != kNever && feeder_->next_event() != kNever) wake = std::min(wake, clock_.now() + feed_period_);
    return wake;
}

// The lead follows the latest wake-ups: the latest of them, and a little more.
void RealTime::note_wake_lateness(Nanos late) {
    lateness_[lateness_next_] = late;
    lateness_next_ = (lateness_next_ + 1) % lateness_.size();
    const Nanos worst = *std::max_element(lateness_.begin(), lateness_.end());
    lead_ = std::clamp(worst + worst / 4, kMinLead, kMaxLead);
}

// Anything later than the device thread planned for it finds for itself
// when it wakes.
void RealTime::wake_device_if_sooner(bool in_routine) {
    if (!in_routine && device_wake_time() < device_sleep_until_) device_wake_.notify_one();
}

void RealTime::wait_for_interrupt(std::unique_lock<std::recursive_mutex>& lock) {
    if (!main_line_raised_) raise_main_line();
    const uint64_t seen = interrupts_taken_;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::nanoseconds(kHaltBound);
    taken_.wait_until(lock, deadline, [&] { return interrupts_taken_ != seen || stopping_; });
}

// Nothing can interrupt before the next line event: the halt sleeps until
// then, and takes an event that is within the lead at once, as the device
// thread does.
bool RealTime::run_until_request(Nanos bound, const std::function<bool()>& requested) {
    const Nanos limit = host_now() + bound;
    for (;;) {
        Nanos t = std::max(clock_.now(), host_now());
        const Nanos event = clock_.next_line_event();
        if (event > t && event - t <= lead_) t = event;
        clock_.advance_to(t);
        if (requested()) return true;
        const Nanos now = host_now();
        if (now >= limit) return false;
        const Nanos wake = std::min(limit, std::max(device_wake_time(), now + 1));
        std::this_thread::sleep_until(epoch_ + std::chrono::nanoseconds(wake));
    }
}

// A board's interrupt does not wait for the host's other work: where the
// host allows it the device thread runs under a real-time policy, so that
// with every core busy it still wakes on time. It sleeps between events and
// its work per wake-up is bounded, so the policy costs the host nothing but
// promptness; where it is refused the thread keeps its ordinary priority.
void RealTime::raise_device_priority() {
    sched_param param{};
    param.sched_priority = kDevicePriority;
    sched_setscheduler(0, SCHED_FIFO | SCHED_RESET_ON_FORK, &param);
}

// A main line that waits for its interrupts with HLT must also run again
// as soon as one is taken, as a CPU does, or the half that the interrupt
// handed it is played before it is filled: the first halt raises it just
// below the device thread, where the host allows it. A main line that polls
// without halting keeps its priority and cannot hold a core at a real-time
// one. stop() puts the thread's own policy back.
void RealTime::raise_main_line() {
    main_line_raised_ = true;
    main_line_ = pthread_self();
    if (pthread_getschedparam(main_line_, &main_line_policy_, &main_line_param_) != 0) return;
    sched_param param{};
    param.sched_priority = kDevicePriority - 1;
    main_line_changed_ = pthread_setschedparam(main_line_, SCHED_FIFO, &param) == 0;
}

void RealTime::restore_main_line() {
    if (main_line_changed_ && pthread_equal(main_line_, pthread_self()))
        pthread_setschedparam(main_line_, main_line_policy_, &main_line_param_);
    main_line_changed_ = false;
}

// The board's side of the machine: the chips run by the host's clock, and
// serve takes an interrupt whenever the main line has interrupts enabled
// and is not inside a platform operation.
void RealTime::device_loop() {
    // Wake-ups are planned to the microsecond; the default slack is 50 us.
    prctl(PR_SET_TIMERSLACK, 1000UL, 0, 0, 0);
    raise_device_priority();
    std::unique_lock lock(mutex_);
    Nanos planned = kNever;
    while (!stopping_) {
        ++device_wakeups_;
        const Nanos host = host_now();
        if (planned != kNever && host >= planned) note_wake_lateness(host - planned);
        Nanos t = std::max(clock_.now(), host);
        const Nanos event = clock_.next_line_event();
        if (event > t && event - t <= lead_) t = event;
        clock_.advance_to(t);
        if (serve_()) {
            // The halted main line wakes to a free lock; what it does
            // meanwhile is planned for below.
            lock.unlock();
            taken_.notify_all();
            lock.lock();
            // A stop's notice may have come while the lock was free.
            if (stopping_) break;
        }
        planned = device_wake_time();
        device_sleep_until_ = planned;
        if (planned == kNever) device_wake_.wait(lock);
        else device_wake_.wait_until(lock, epoch_ + std::chrono::nanoseconds(planned));
        device_sleep_until_ = kNever;
    }
}

}  // namespace sim
