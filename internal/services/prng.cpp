// The process-wide generator: one engine behind a mutex, seeded once on first use.
#include "services/prng.hpp"

#include <chrono>
#include <cstdint>
#include <mutex>
#include <random>

namespace services::prng {
namespace {

struct Generator {
    std::mutex mutex;
    std::mt19937_64 engine;

    Generator() {
        // random_device is the OS's entropy source; the time and an address are mixed in so
        // that a platform with a weak random_device still differs from run to run.
        std::random_device device;
        const auto time = static_cast<std::uint64_t>(
            std::chrono::high_resolution_clock::now().time_since_epoch().count());
        const auto address = reinterpret_cast<std::uintptr_t>(this);
        std::seed_seq seed{device(),
                           device(),
                           device(),
                           device(),
                           static_cast<unsigned>(time),
                           static_cast<unsigned>(time >> 32),
                           static_cast<unsigned>(address),
                           static_cast<unsigned>(static_cast<std::uint64_t>(address) >> 32)};
        engine.seed(seed);
    }
};

Generator& generator() {
    static Generator instance;
    return instance;
}

} // namespace

int intn(int n) {
    // uniform_int_distribution rejects out-of-range draws instead of taking a remainder.
    std::uniform_int_distribution<int> distribution(0, n - 1);
    Generator& g = generator();
    const std::lock_guard lock(g.mutex);
    return distribution(g.engine);
}

} // namespace services::prng
