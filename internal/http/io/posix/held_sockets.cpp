// The held sockets: registered by the rings, shut down from the stop-signal hook.
#include "http/io/posix/held_sockets.hpp"

#include "platform/system.hpp"

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <sys/resource.h>
#include <sys/socket.h>

namespace http::io::posix::held_sockets {
namespace {

using Word = std::atomic<std::uint64_t>;
static_assert(Word::is_always_lock_free, "read from a signal handler");

// One bit per descriptor below the open-file limit, which main raises before serving; made
// once and never freed, as a handler may read it at any moment. A larger descriptor (the limit
// raised later) is not held here: its client learns of the close when the ring goes.
Word* bits = nullptr;
std::size_t wordCount = 0;

constexpr std::size_t mostDescriptors = std::size_t{1} << 24; // 2 MiB of bits at most

// Runs in a signal handler.
void shutDownHeld() {
    for (std::size_t i = 0; i < wordCount; ++i) {
        std::uint64_t word = bits[i].load(std::memory_order_relaxed);
        while (word != 0) {
            const int bit = __builtin_ctzll(word);
            word &= word - 1;
            ::shutdown(static_cast<int>(i * 64 + static_cast<std::size_t>(bit)), SHUT_RDWR);
        }
    }
}

} // namespace

void install() {
    static std::once_flag once;
    std::call_once(once, [] {
        rlimit limit{};
        std::size_t descriptors = 1024;
        if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
            descriptors = static_cast<std::size_t>(limit.rlim_cur);
        } else {
            descriptors = mostDescriptors;
        }
        descriptors = std::min(descriptors, mostDescriptors);
        wordCount = (descriptors + 63) / 64;
        bits = new Word[wordCount]();
        platform::system::beforeStopSignalEnds(shutDownHeld);
    });
}

void hold(int fd) {
    const auto at = static_cast<std::size_t>(fd);
    if (at / 64 < wordCount) bits[at / 64].fetch_or(std::uint64_t{1} << (at % 64));
}

void release(int fd) {
    const auto at = static_cast<std::size_t>(fd);
    if (at / 64 < wordCount) bits[at / 64].fetch_and(~(std::uint64_t{1} << (at % 64)));
}

} // namespace http::io::posix::held_sockets
