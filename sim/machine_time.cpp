// Simulated time: the chips run up to a moment in the order of their events,
// by the virtual clock or, under the real-time clock, by the host's on a
// device thread of their own.
#include <algorithm>

#include "sim/machine.h"

namespace sim {

Nanos Machine::next_event() const { return std::min(codec_->next_event(), next_spurious_); }

Nanos Machine::host_now() const {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - epoch_).count();
}

void Machine::advance_to(Nanos t) {
    for (;;) {
        const Nanos next = next_event();
        if (next > t) break;
        codec_->run_until(next);
        if (next_spurious_ <= next) {
            // A glitch on the line: the request is gone before the CPU acknowledges it.
            const int line = config_.spurious_irq;
            I8259& pic = line >= 8 ? slave_ : master_;
            if (!line_level_[static_cast<size_t>(line)]) {
                pic.set_irq(line & 7, true);
                pic.set_irq(line & 7, false);
            }
            next_spurious_ += kSpuriousPeriod;
        }
    }
    codec_->run_until(t);
    now_ = std::max(now_, t);
}

void Machine::sync() { advance_to(realtime() ? host_now() : now_); }

// A bus access takes one I/O cycle of simulated time; under the real-time
// clock the host's own time has passed instead.
void Machine::end_of_operation(Nanos cost) {
    advance_to(realtime() ? host_now() : now_ + cost);
    dispatch_interrupts();
}

void Machine::run_for(Nanos duration) {
    if (realtime()) {
        std::this_thread::sleep_for(std::chrono::nanoseconds(duration));
        return;
    }
    std::lock_guard lock(mutex_);
    const Nanos end = now_ + duration;
    while (now_ < end) {
        const Nanos step = std::min(end, std::max(next_event(), now_ + 1));
        advance_to(step);
        dispatch_interrupts();
    }
}

void Machine::start_device_thread() {
    epoch_ = std::chrono::steady_clock::now() - std::chrono::nanoseconds(now_);
    device_ = std::thread([this] { device_loop(); });
}

// The board's side of the machine under the real-time clock: the chips run by
// the host's clock, and an interrupt is taken here whenever the main line
// has interrupts enabled and is not inside a platform operation.
void Machine::device_loop() {
    std::unique_lock lock(mutex_);
    while (!stopping_) {
        advance_to(host_now());
        if (dispatch_interrupts()) changed_.notify_all();
        const Nanos wake = std::min(std::max(next_event(), now_ + kDeviceTick), now_ + kDeviceIdle);
        changed_.wait_until(lock, epoch_ + std::chrono::nanoseconds(wake));
    }
}

}  // namespace sim
