// A clock that tests move by hand. Threads that sleep on it wake when the test advances the
// monotonic reading past their deadline; the test can wait until a sleeper has gone back to
// sleep, which is how it knows a periodic task has finished its pass.
#pragma once

#include "services/clock.hpp"

#include <condition_variable>
#include <mutex>

namespace testing_support {

class FakeClock final : public services::Clock {
  public:
    services::Instant now() const override {
        const std::lock_guard lock(mutex_);
        return current_;
    }

    // As the system clock's is: ahead of the monotonic reading by a margin, here a fixed one.
    services::MonoTime monotonicCeiling() const override {
        const std::lock_guard lock(mutex_);
        return current_.mono + ceilingLead_;
    }
    void setCeilingLead(std::chrono::nanoseconds lead) {
        const std::lock_guard lock(mutex_);
        ceilingLead_ = lead;
    }

    void sleepUntil(services::MonoTime deadline) const override {
        std::unique_lock lock(mutex_);
        ++sleepCalls_;
        changed_.notify_all();
        changed_.wait(lock, [&] { return current_.mono >= deadline; });
    }

    // Moves both readings forward.
    void advance(std::chrono::nanoseconds by) {
        const std::lock_guard lock(mutex_);
        current_.wall += by;
        current_.mono += by;
        changed_.notify_all();
    }

    // Moves only the wall clock, as an operator setting the date would.
    void moveWall(std::chrono::nanoseconds by) {
        const std::lock_guard lock(mutex_);
        current_.wall += by;
    }

    // Blocks until sleepUntil has been entered `calls` times in all.
    void awaitSleepCalls(int calls) const {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return sleepCalls_ >= calls; });
    }

  private:
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    mutable int sleepCalls_ = 0;
    std::chrono::nanoseconds ceilingLead_{};
    services::Instant current_{services::WallTime(std::chrono::hours(24 * 365 * 50)),
                               services::MonoTime(std::chrono::hours(1000))};
};

} // namespace testing_support
