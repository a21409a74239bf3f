// A periodic timer read by one consumer. Ticks fall on start + k * period. It behaves as if a
// producer dropped each tick into a one-slot buffer: a tick that finds the slot full is lost,
// so a consumer that falls behind gets one tick at once and then the schedule's next point,
// never a burst of catch-up ticks. It needs no thread of its own: the schedule is computed.
#pragma once

#include "services/clock.hpp"

#include <chrono>
#include <memory>

namespace services {

class Ticker {
  public:
    // The first tick falls one period after construction.
    Ticker(std::shared_ptr<const Clock> clock, std::chrono::nanoseconds period);

    // Blocks until a tick is available and returns its scheduled time.
    MonoTime wait();

  private:
    std::shared_ptr<const Clock> clock_;
    std::chrono::nanoseconds period_;
    MonoTime next_; // the earliest tick not yet delivered
};

} // namespace services
