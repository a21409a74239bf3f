// Instants and the clock that reads them. An Instant pairs a wall-clock time with a monotonic
// reading taken at the same moment; ages are always measured on the monotonic reading, so
// changing the system's date, time or zone never changes one. Tests inject their own Clock.
#pragma once

#include <chrono>
#include <memory>

namespace services {

using WallTime = std::chrono::system_clock::time_point;
using MonoTime = std::chrono::steady_clock::time_point;

struct Instant {
    WallTime wall;
    MonoTime mono;
};

class Clock {
  public:
    virtual ~Clock() = default;
    virtual Instant now() const = 0;
    // The monotonic reading alone: what ages need, without the cost of the wall clock's read.
    virtual MonoTime monotonic() const { return now().mono; }
    // A reading never earlier than monotonic() would give now, and cheaper where the system
    // allows: what tells that a deadline well ahead has not come. By default monotonic().
    virtual MonoTime monotonicCeiling() const { return monotonic(); }
    // Blocks the calling thread until the monotonic reading has reached `deadline`.
    virtual void sleepUntil(MonoTime deadline) const = 0;
};

// The process's real clock.
std::shared_ptr<const Clock> systemClock();

// Time elapsed since `then`, on the monotonic reading.
std::chrono::nanoseconds since(const Clock& clock, const Instant& then);

} // namespace services
