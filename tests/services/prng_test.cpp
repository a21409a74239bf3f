// The random generator: its range, rough uniformity, and use from several threads.
#include "services/prng.hpp"

#include <array>
#include <gtest/gtest.h>
#include <thread>
#include <vector>

namespace {

TEST(Prng, DrawsEveryValueInRangeAndNothingElse) {
    std::array<int, 62> seen{};
    for (int i = 0; i < 62 * 200; ++i) {
        const int k = services::prng::intn(62);
        ASSERT_GE(k, 0);
        ASSERT_LT(k, 62);
        ++seen[static_cast<std::size_t>(k)];
    }
    for (int count : seen)
        EXPECT_GT(count, 100) << "far from uniform";
}

// Outside ThreadSanitizer this checks only the range; under it (the concurrency label), an
// unguarded generator is reported as a data race and fails the test.
TEST(Prng, IsSafeToCallFromSeveralThreads) {
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([] {
            for (int i = 0; i < 2000; ++i)
                ASSERT_LT(services::prng::intn(62), 62);
        });
    }
    for (auto& thread : threads)
        thread.join();
}

} // namespace
