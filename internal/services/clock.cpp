// The process's real clock: both readings from the standard library's clocks.
#include "services/clock.hpp"

#include "platform/system.hpp"

#include <thread>

namespace services {
namespace {

class SystemClock final : public Clock {
  public:
    Instant now() const override {
        // The braces fix the order, wall clock first, so the two readings lie a moment apart.
        return {std::chrono::system_clock::now(), std::chrono::steady_clock::now()};
    }
    MonoTime monotonic() const override { return std::chrono::steady_clock::now(); }
    MonoTime monotonicCeiling() const override {
        const MonoTime ceiling = platform::system::monotonicCeiling();
        // MonoTime::min() from the platform call counts as no reading, and the precise clock
        // answers instead.
        return ceiling != MonoTime::min() ? ceiling : monotonic();
    }
    void sleepUntil(MonoTime deadline) const override { std::this_thread::sleep_until(deadline); }
};

} // namespace

std::shared_ptr<const Clock> systemClock() {
    // Built once, on the first call, even when several threads race to it; later callers share the
    // same object.
    static const auto clock = std::make_shared<const SystemClock>();
    return clock;
}

std::chrono::nanoseconds since(const Clock& clock, const Instant& then) {
    // `then` must come from the same clock, or the difference means nothing.
    return clock.monotonic() - then.mono;
}

} // namespace services
