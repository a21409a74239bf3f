// The ticker's schedule: each wait sleeps to the next point, or returns the one that fell due.
#include "services/ticker.hpp"

namespace services {

Ticker::Ticker(std::shared_ptr<const Clock> clock, std::chrono::nanoseconds period)
    : clock_(std::move(clock)), period_(period), next_(clock_->now().mono + period) {}

MonoTime Ticker::wait() {
    MonoTime now = clock_->now().mono;
    if (now < next_) {
        clock_->sleepUntil(next_);
        now = clock_->now().mono;
    }
    // The slot holds the first tick that fell due since the last delivery; every later one that
    // fell due meanwhile found the slot full and was dropped. Advance from the schedule, not
    // from now, so the phase is kept.
    const MonoTime tick = next_;
    next_ += period_ * ((now - next_) / period_ + 1);
    return tick;
}

} // namespace services
