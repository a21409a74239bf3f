// The ticker's schedule on a clock that jumps: phase kept, missed ticks dropped.
#include "services/ticker.hpp"

#include <gtest/gtest.h>

namespace {

using std::chrono::minutes;
using std::chrono::seconds;

// Sleeping jumps straight to the deadline, so a single thread can play both the timer and
// a consumer that is sometimes slow.
class JumpingClock final : public services::Clock {
  public:
    services::Instant now() const override { return {services::WallTime{}, mono}; }
    void sleepUntil(services::MonoTime deadline) const override {
        if (mono < deadline) mono = deadline;
    }
    mutable services::MonoTime mono{std::chrono::hours(1)};
};

TEST(Ticker, FirstTickComesOnePeriodAfterStartThenEveryPeriod) {
    auto clock = std::make_shared<JumpingClock>();
    const services::MonoTime start = clock->mono;
    services::Ticker ticks(clock, minutes(5));
    for (int k = 1; k <= 3; ++k) {
        EXPECT_EQ(ticks.wait(), start + k * minutes(5));
        EXPECT_EQ(clock->mono, start + k * minutes(5));
    }
}

TEST(Ticker, SlowConsumerGetsOneWaitingTickThenTheScheduleKeepsItsPhase) {
    auto clock = std::make_shared<JumpingClock>();
    const services::MonoTime start = clock->mono;
    services::Ticker ticks(clock, minutes(5));
    EXPECT_EQ(ticks.wait(), start + minutes(5));

    clock->mono += minutes(12); // a pass that outlasts two ticks, at 10 and 15 minutes
    EXPECT_EQ(ticks.wait(), start + minutes(10)) << "the tick in the slot, delivered at once";
    EXPECT_EQ(clock->mono, start + minutes(17)) << "no sleep for a waiting tick";
    EXPECT_EQ(ticks.wait(), start + minutes(20)) << "the tick at 15 was dropped, not queued";
    EXPECT_EQ(clock->mono, start + minutes(20));
}

TEST(Ticker, ConsumerLateByLessThanAPeriodKeepsThePhase) {
    auto clock = std::make_shared<JumpingClock>();
    const services::MonoTime start = clock->mono;
    services::Ticker ticks(clock, minutes(5));
    EXPECT_EQ(ticks.wait(), start + minutes(5));
    clock->mono += minutes(5) + seconds(1); // just past the tick at 10
    EXPECT_EQ(ticks.wait(), start + minutes(10));
    EXPECT_EQ(ticks.wait(), start + minutes(15));
    EXPECT_EQ(clock->mono, start + minutes(15));
}

} // namespace
