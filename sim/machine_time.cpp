// Simulated time: the chips run up to a moment in the order of their events,
// by the virtual clock or, under the real-time clock, by the host's on a
// device thread of their own, which sleeps until the next thing is due.
#include <pthread.h>
#include <sched.h>
#include <sys/prctl.h>

#include <algorithm>

#include "sim/machine.h"

namespace sim {

void Machine::run_chips(Nanos t) {
    running_to_ = t;
    if (next_spurious_ <= t) run_spurious(t);
    codec_->run_until(t);
    pit_.run_until(t);
    plan_events();
}

void Machine::plan_events() { next_due_ = std::min({next_spurious_, codec_->next_event(), pit_.next_event()}); }

void Machine::run_spurious(Nanos t) {
    while (next_spurious_ <= t) {
        codec_->run_until(next_spurious_);
        // A glitch on the line: the request is gone before the CPU acknowledges it.
        const int line = config_.spurious_irq;
        I8259& pic = line >= 8 ? slave_ : master_;
        if (!line_level_[static_cast<size_t>(line)]) pic.glitch(line & 7);
        next_spurious_ += kSpuriousPeriod;
    }
}

// Between now and this moment no interrupt request can change unless the
// program touches a port: a halt may jump there, the device thread may sleep
// until then.
Nanos Machine::next_line_event() const {
    return std::min({codec_->next_line_event(), next_spurious_, pit_.next_event()});
}

Nanos Machine::host_now() const {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - epoch_).count();
}

// Under the real-time clock an operation starts at the host's time, or when
// the one before it ended, whichever is later.
void Machine::catch_up() { advance_to(std::max(now_, host_now())); }

// How far bus accesses have run the machine's time ahead of the host's, once
// that is worth a sleep; the program's main line pays it, never a routine.
Nanos Machine::bus_debt() const {
    if (cpu_.in_routine()) return 0;
    const Nanos ahead = now_ - host_now();
    return ahead > kBusSlice ? now_ : 0;
}

void Machine::pay_bus_debt(Nanos until) const {
    if (until > 0) std::this_thread::sleep_until(epoch_ + std::chrono::nanoseconds(until));
}

void Machine::run_for(Nanos duration) {
    if (realtime()) {
        std::this_thread::sleep_for(std::chrono::nanoseconds(duration));
        return;
    }
    const Nanos end = now_ + duration;
    while (now_ < end) {
        advance_to(std::min(end, std::max(next_line_event(), now_ + 1)));
        take_interrupts();
    }
}

uint64_t Machine::device_wakeups() const {
    std::lock_guard lock(mutex_);
    return device_wakeups_;
}

void Machine::start_realtime_clock() {
    epoch_ = std::chrono::steady_clock::now() - std::chrono::nanoseconds(now_);
    const double feed = sink_->feed_interval();
    if (feed > 0) feed_period_ = static_cast<Nanos>(feed * 1e9);
}

void Machine::start_device_thread() {
    threaded_ = true;
    device_ = std::thread([this] { device_loop(); });
}

// When the device thread must next run: a little before the next line event,
// or when the audio sink wants more frames while the codec makes them.
Nanos Machine::device_wake_time() const {
    Nanos wake = next_line_event();
    if (wake != kNever) wake -= lead_;
    if (feed_period_ != kNever && codec_->next_event() != kNever) wake = std::min(wake, now_ + feed_period_);
    return wake;
}

// The lead follows the latest wake-ups: the latest of them, and a little more.
void Machine::note_wake_lateness(Nanos late) {
    lateness_[lateness_next_] = late;
    lateness_next_ = (lateness_next_ + 1) % lateness_.size();
    const Nanos worst = *std::max_element(lateness_.begin(), lateness_.end());
    lead_ = std::clamp(worst + worst / 4, kMinLead, kMaxLead);
}

// A write may have brought the next event closer than the device thread
// planned for; anything later it finds for itself when it wakes.
void Machine::wake_device_if_sooner() {
    if (!cpu_.in_routine() && device_wake_time() < device_sleep_until_) device_wake_.notify_one();
}

// A board's interrupt does not wait for the host's other work: where the
// host allows it the device thread runs under a real-time policy, so that
// with every core busy it still wakes on time. It sleeps between events and
// its work per wake-up is bounded, so the policy costs the host nothing but
// promptness; where it is refused the thread keeps its ordinary priority.
void Machine::raise_device_priority() {
    sched_param param{};
    param.sched_priority = kDevicePriority;
    sched_setscheduler(0, SCHED_FIFO | SCHED_RESET_ON_FORK, &param);
}

// A main line that waits for its interrupts with HLT must also run again
// as soon as one is taken, as a CPU does, or the half that the interrupt
// handed it is played before it is filled: the first halt raises it just
// below the device thread, where the host allows it. A main line that polls
// without halting keeps its priority and cannot hold a core at a real-time
// one. Shutdown puts the thread's own policy back.
void Machine::raise_main_line() {
    main_line_raised_ = true;
    main_line_ = pthread_self();
    if (pthread_getschedparam(main_line_, &main_line_policy_, &main_line_param_) != 0) return;
    sched_param param{};
    param.sched_priority = kDevicePriority - 1;
    main_line_changed_ = pthread_setschedparam(main_line_, SCHED_FIFO, &param) == 0;
}

void Machine::restore_main_line() {
    if (main_line_changed_ && pthread_equal(main_line_, pthread_self()))
        pthread_setschedparam(main_line_, main_line_policy_, &main_line_param_);
    main_line_changed_ = false;
}

// The board's side of the machine under the real-time clock: the chips run by
// the host's clock, and an interrupt is taken here whenever the main line
// has interrupts enabled and is not inside a platform operation.
void Machine::device_loop() {
    // Wake-ups are planned to the microsecond; the default slack is 50 us.
    prctl(PR_SET_TIMERSLACK, 1000UL, 0, 0, 0);
    raise_device_priority();
    std::unique_lock lock(mutex_);
    Nanos planned = kNever;
    while (!stopping_) {
        ++device_wakeups_;
        const Nanos host = host_now();
        if (planned != kNever && host >= planned) note_wake_lateness(host - planned);
        Nanos t = std::max(now_, host);
        const Nanos event = next_line_event();
        if (event > t && event - t <= lead_) t = event;
        advance_to(t);
        if (take_interrupts()) {
            // The halted main line wakes to a free lock; what it does
            // meanwhile is planned for below.
            lock.unlock();
            taken_.notify_all();
            lock.lock();
            // A shutdown's notice may have come while the lock was free.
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
