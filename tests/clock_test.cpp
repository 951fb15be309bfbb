// The machine's clock: one kept minimum of the chips' next events decides
// whether a step of time runs any chip; a step that reaches it runs every
// chip to the step's end, in the order they were added.
#include "sim/clock.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using sim::Nanos;

struct Chip final : sim::TimedChip {
    Chip(std::vector<std::string>& log, std::string name) : log(log), name(std::move(name)) {}
    Nanos next_event() const override { return next; }
    Nanos next_line_event() const override { return line; }
    void run_until(Nanos t) override {
        log.push_back(name + " " + std::to_string(t));
        if (next <= t) next = sim::kNever;
    }
    std::vector<std::string>& log;
    std::string name;
    Nanos next = sim::kNever;
    Nanos line = sim::kNever;
};

TEST(Clock, StepsShortOfTheSoonestEventRunNoChip) {
    std::vector<std::string> log;
    sim::Clock clock;
    Chip a(log, "a"), b(log, "b");
    a.next = 9000;
    b.next = 5000;
    clock.add(a);
    clock.add(b);
    EXPECT_EQ(clock.next_due(), 5000);
    clock.advance_to(4999);
    EXPECT_TRUE(log.empty());
    EXPECT_EQ(clock.now(), 4999);
    clock.advance_to(6000);
    EXPECT_EQ(log, (std::vector<std::string>{"a 6000", "b 6000"}));
    EXPECT_EQ(clock.next_due(), 9000);
    clock.bus_cycle();
    EXPECT_EQ(clock.now(), 7000);
}

TEST(Clock, AnEventMovedAtAPortCountsOnceTheClockPlansAgain) {
    std::vector<std::string> log;
    sim::Clock clock;
    Chip a(log, "a");
    clock.add(a);
    a.next = 2000;
    clock.plan();
    clock.advance_to(2000);
    EXPECT_EQ(log, (std::vector<std::string>{"a 2000"}));
    EXPECT_EQ(clock.next_due(), sim::kNever);
}

TEST(Clock, TheSoonestLineEventOfAnyChip) {
    std::vector<std::string> log;
    sim::Clock clock;
    Chip a(log, "a"), b(log, "b");
    a.line = 70'000;
    b.line = 30'000;
    clock.add(a);
    clock.add(b);
    EXPECT_EQ(clock.next_line_event(), 30'000);
}

TEST(Clock, StartsWhereToldAndNeverRunsBack) {
    sim::Clock clock(-2'000'000'000);
    EXPECT_EQ(clock.now(), -2'000'000'000);
    clock.advance_to(0);
    clock.advance_to(-5);
    EXPECT_EQ(clock.now(), 0);
}

}  // namespace
