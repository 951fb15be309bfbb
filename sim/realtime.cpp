#include "sim/realtime.h"

#include <poll.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace sim {

Alarm::~Alarm() {
    if (fd_ >= 0) close(fd_);
}

bool Alarm::open(std::string& error) {
    fd_ = timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC);
    if (fd_ >= 0) return true;
    error = std::string("cannot create a timer for the real-time clock: ") + std::strerror(errno);
    return false;
}

// steady_clock is CLOCK_MONOTONIC; a time at or before now rings at once.
// A timer's expiry has no slack, unlike a timed wait's (50 us by default):
// wake-ups are planned to the microsecond.
void Alarm::set(std::chrono::steady_clock::time_point when) const {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(when.time_since_epoch()).count();
    constexpr int64_t kBillion = 1'000'000'000;
    itimerspec spec{};
    spec.it_value.tv_sec = static_cast<time_t>(std::max<int64_t>(ns, 1) / kBillion);
    spec.it_value.tv_nsec = static_cast<long>(std::max<int64_t>(ns, 1) % kBillion);
    (void)timerfd_settime(fd_, TFD_TIMER_ABSTIME, &spec, nullptr);
}

void Alarm::clear() const {
    const itimerspec off{};
    (void)timerfd_settime(fd_, 0, &off, nullptr);
}

void Alarm::ring() const { set(std::chrono::steady_clock::time_point{}); }

// A cleared alarm keeps the sleeper asleep; moving it keeps it waiting.
// Beside another descriptor the expiry is left unread: setting the alarm
// again, as each sleep does first, drops it.
bool Alarm::wait(int also) const {
    if (also < 0) {
        uint64_t expirations = 0;
        (void)read(fd_, &expirations, sizeof expirations);
        return false;
    }
    pollfd ready[2] = {{fd_, POLLIN, 0}, {also, POLLIN, 0}};
    if (poll(ready, 2, -1) < 0) return false;
    return ready[1].revents != 0;
}

void RealTime::start(double feed_interval, const TimedChip& feeder, bool may_lead) {
    epoch_ = std::chrono::steady_clock::now() - std::chrono::nanoseconds(clock_.now());
    feeder_ = &feeder;
    if (feed_interval > 0) feed_period_ = static_cast<Nanos>(feed_interval * 1e9);
    else if (may_lead) max_ahead_ = kMaxAhead;
}

bool RealTime::start_device_thread(std::function<bool()> serve, std::string& error) {
    if (!device_alarm_.open(error) || !halt_alarm_.open(error)) return false;
    serve_ = std::move(serve);
    threaded_ = true;
    attention_.set(Attention::device_thread);
    device_ = std::thread([this] { device_loop(); });
    return true;
}

void RealTime::stop() {
    if (!device_.joinable()) return;
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        device_alarm_.ring();
        halt_alarm_.ring();
    }
    device_.join();
    threaded_ = false;
    attention_.clear(Attention::device_thread);
    restore_main_line();
}

Nanos RealTime::host_now() const {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - epoch_).count();
}

void RealTime::pay_bus_debt(Nanos until) const {
    if (until > 0) std::this_thread::sleep_until(epoch_ + std::chrono::nanoseconds(until));
}

// The chips follow the host's clock, and time that port accesses have run
// ahead of it is slept off.
void RealTime::sync(bool in_routine) {
    unsynced_instructions_ = 0;
    pay_bus_debt(bus_debt(in_routine, catch_up()));
}

uint64_t RealTime::chip_wakeups() const {
    std::lock_guard lock(mutex_);
    return chip_wakeups_;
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
// when it wakes; a sooner event moves its alarm, which does not wake it.
void RealTime::wake_device_if_sooner(bool in_routine) {
    if (in_routine || main_line_halted_) return;
    const Nanos wake = device_wake_time();
    if (wake >= device_sleep_until_) return;
    device_sleep_until_ = wake;
    device_alarm_.set(epoch_ + std::chrono::nanoseconds(wake));
}

void RealTime::run_chips_to_host(Nanos planned) {
    ++chip_wakeups_;
    const Nanos host = host_now();
    if (planned != kNever && host >= planned) note_wake_lateness(host - planned);
    Nanos t = std::max(clock_.now(), host);
    const Nanos event = clock_.next_line_event();
    if (event > t && event - t <= lead_) t = event;
    clock_.advance_to(t);
}

// While the main line is halted it runs the chips, and the device thread
// sleeps until the main line gets busy again.
void RealTime::plan_device() {
    device_sleep_until_ = main_line_halted_ ? kNever : device_wake_time();
    if (device_sleep_until_ == kNever) device_alarm_.clear();
    else device_alarm_.set(epoch_ + std::chrono::nanoseconds(device_sleep_until_));
}

// The same from the main line, with fewer moves of the alarm: a device
// thread planned earlier than it need be wakes to no more than a look,
// and a halt that runs ahead without sleeping leaves it where it was.
void RealTime::replan_device() {
    const Nanos wake = main_line_halted_ ? kNever : device_wake_time();
    if (wake == device_sleep_until_ || (wake > device_sleep_until_ && !main_line_halted_)) return;
    device_sleep_until_ = wake;
    if (wake == kNever) device_alarm_.clear();
    else device_alarm_.set(epoch_ + std::chrono::nanoseconds(wake));
}

bool RealTime::run_ahead() {
    if (max_ahead_ == 0) return false;
    const Nanos event = clock_.next_line_event();
    if (event == kNever || event - host_now() > max_ahead_) return false;
    clock_.advance_to(std::max(event, clock_.now() + 1));
    return true;
}

// The device thread sleeps only while the main line does.
bool RealTime::sleep_halted(std::unique_lock<std::recursive_mutex>& lock, Nanos planned) {
    replan_device();
    halt_alarm_.set(epoch_ + std::chrono::nanoseconds(planned));
    lock.unlock();
    const bool woken = halt_alarm_.wait(wake_fd_);
    lock.lock();
    if (!woken) return true;
    wake_fd_ = -1;
    max_ahead_ = 0;
    return false;
}

// The routine runs on whichever thread took it; a halt that the device
// thread ended by taking one wakes to the interrupt's count moved. A halt
// that runs ahead leaves its lead to the bus accesses after it.
void RealTime::halt_main_line(std::unique_lock<std::recursive_mutex>& lock, const std::function<bool()>& take) {
    if (!main_line_raised_) raise_main_line();
    const uint64_t seen = interrupts_taken_;
    const Nanos limit = host_now() + kHaltBound;
    main_line_halted_ = true;
    clock_.advance_to(std::max(clock_.now(), host_now()));
    while (!take() && interrupts_taken_ == seen && !stopping_) {
        const Nanos now = host_now();
        if (now >= limit) break;
        if (run_ahead()) continue;
        const Nanos planned = std::min(limit, std::max(device_wake_time(), now + 1));
        if (!sleep_halted(lock, planned)) break;
        run_chips_to_host(planned);
    }
    main_line_halted_ = false;
    if (max_ahead_ > 0) granted_ = std::max<Nanos>(0, lead_over_host());
    if (!stopping_) replan_device();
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
// promptness; where it is refused the thread asks for an ordinary thread's
// shortest slice instead, which lets it preempt on waking.
void RealTime::raise_device_priority() {
    Promptness promptness;
    promptness.raise(kDevicePriority, Promptness::kChildrenReset);
}

// A main line that waits for its interrupts with HLT must also run again
// as soon as one is taken, as a CPU does, or the half that the interrupt
// handed it is played before it is filled: the first halt raises it just
// below the device thread, or to the short slice. A main line that polls
// without halting keeps its priority and cannot hold a core at a real-time
// one. stop() puts the thread's own scheduling back.
void RealTime::raise_main_line() {
    main_line_raised_ = true;
    main_line_ = pthread_self();
    main_line_promptness_.raise(kDevicePriority - 1);
}

void RealTime::restore_main_line() {
    if (main_line_raised_ && pthread_equal(main_line_, pthread_self())) main_line_promptness_.restore();
}

// The board's side of the machine beside a busy main line: the chips run by
// the host's clock, and serve takes an interrupt whenever the main line has
// interrupts enabled and is not inside a platform operation.
void RealTime::device_loop() {
    raise_device_priority();
    std::unique_lock lock(mutex_);
    while (!stopping_) {
        run_chips_to_host(device_sleep_until_);
        // A halted main line wakes to the routine's count moved.
        if (serve_() && main_line_halted_) halt_alarm_.ring();
        plan_device();
        lock.unlock();
        device_alarm_.wait();
        lock.lock();
    }
}

}  // namespace sim
