#include "sim/clock.h"

#include <algorithm>

namespace sim {

void Clock::add(TimedChip& chip) {
    chips_.push_back(&chip);
    plan();
}

void Clock::run_chips(Nanos t) {
    running_to_ = t;
    for (TimedChip* chip : chips_) chip->run_until(t);
    plan();
}

void Clock::plan() {
    Nanos next = kNever;
    for (const TimedChip* chip : chips_) next = std::min(next, chip->next_event());
    next_due_ = next;
}

Nanos Clock::next_line_event() const {
    Nanos next = kNever;
    for (const TimedChip* chip : chips_) next = std::min(next, chip->next_line_event());
    return next;
}

}  // namespace sim
