// The process's facts and settings on POSIX: affinity, rlimits, glibc's allocator, signals.
#include "platform/system.hpp"

#include <atomic>
#include <charconv>
#include <csignal>
#include <ctime>
#include <fstream>
#include <sched.h>
#include <sstream>
#include <string_view>
#include <sys/resource.h>
#include <thread>
#include <time.h>
#include <unistd.h>
#if defined(__GLIBC__) // known once a C library header is in
#include <malloc.h>
#endif

namespace platform::system {

unsigned usableCpus() {
#ifdef __linux__
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0) {
        const int count = CPU_COUNT(&set);
        if (count > 0) return static_cast<unsigned>(count);
    }
#endif
    const unsigned all = std::thread::hardware_concurrency();
    return all > 0 ? all : 1;
}

namespace {

std::string readFile(const std::string& path) {
    std::ifstream in(path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// A number of bytes at the start of `text`; 0 for "max", nothing or anything else.
std::uint64_t bytesIn(std::string_view text) {
    std::uint64_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    return ec == std::errc() && end != text.data() ? value : 0;
}

// A v1 limit this large (the kernel's "no limit", rounded to pages) is no limit.
constexpr std::uint64_t noV1Limit = std::uint64_t{1} << 60;

} // namespace

std::uint64_t memoryLimitUnder(const std::string& root) {
    // Each line of /proc/self/cgroup is "id:controllers:path"; v2's has id 0 and no
    // controllers, v1's memory controller is named.
    std::istringstream lines(readFile(root + "/proc/self/cgroup"));
    std::uint64_t limit = 0;
    for (std::string line; std::getline(lines, line);) {
        const std::size_t first = line.find(':');
        const std::size_t second = line.find(':', first + 1);
        if (first == std::string::npos || second == std::string::npos) continue;
        const std::string_view controllers =
            std::string_view(line).substr(first + 1, second - first - 1);
        const std::string path = line.substr(second + 1);
        std::uint64_t found = 0;
        if (line.starts_with("0::")) {
            found = bytesIn(readFile(root + "/sys/fs/cgroup" + path + "/memory.max"));
        } else if (controllers == "memory" ||
                   controllers.find("memory,") != std::string_view::npos ||
                   controllers.ends_with(",memory")) {
            found =
                bytesIn(readFile(root + "/sys/fs/cgroup/memory" + path + "/memory.limit_in_bytes"));
            if (found >= noV1Limit) found = 0;
        }
        if (found > 0 && (limit == 0 || found < limit)) limit = found;
    }
    if (limit > 0) return limit;
    // "MemTotal:       24567892 kB"
    std::istringstream meminfo(readFile(root + "/proc/meminfo"));
    for (std::string line; std::getline(meminfo, line);) {
        if (!line.starts_with("MemTotal:")) continue;
        const std::size_t digits = line.find_first_of("0123456789");
        if (digits != std::string::npos)
            return bytesIn(std::string_view(line).substr(digits)) * 1024;
    }
    return 0;
}

std::uint64_t memoryLimit() {
    if (const std::uint64_t limit = memoryLimitUnder("")) return limit;
    const long pages = ::sysconf(_SC_PHYS_PAGES);
    const long size = ::sysconf(_SC_PAGESIZE);
    return pages > 0 && size > 0 ? std::uint64_t(pages) * std::uint64_t(size) : 0;
}

void raiseOpenFileLimit() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == limit.rlim_max) return;
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
}

void returnLargeBlocksWhenFreed() {
#if defined(__GLIBC__)
    // glibc maps a block of 128 KiB or more on its own and unmaps it when freed, but after each
    // such free it raises that threshold to the freed block's size. After a burst of 1 MiB heads,
    // blocks that large would come from the heap and stay resident, in amounts that depend on how
    // the heap happened to fragment. A threshold set once is never raised.
    ::mallopt(M_MMAP_THRESHOLD, 128 * 1024);
#endif
}

void ignoreBrokenPipes() { std::signal(SIGPIPE, SIG_IGN); }

namespace {

std::atomic<void (*)()> stopHook{nullptr};
static_assert(std::atomic<void (*)()>::is_always_lock_free, "read from a signal handler");

// Installed with its disposition reset to the default on entry and the signal left unblocked,
// so that raising it again ends the process here and now.
void endBySignal(int signal) {
    if (void (*hook)() = stopHook.load()) hook();
    std::raise(signal);
    // Still here: the first process of a PID namespace, which ignores a default action.
    ::_exit(128 + signal);
}

void takeOver(int signal) {
    struct sigaction now {};
    if (::sigaction(signal, nullptr, &now) != 0 || now.sa_handler != SIG_DFL) return;
    struct sigaction ours {};
    ours.sa_handler = endBySignal;
    ours.sa_flags = SA_RESETHAND | SA_NODEFER;
    sigemptyset(&ours.sa_mask);
    ::sigaction(signal, &ours, nullptr);
}

} // namespace

void endAtOnceOnStopSignals() {
    takeOver(SIGTERM);
    takeOver(SIGINT);
}

void beforeStopSignalEnds(void (*hook)()) { stopHook.store(hook); }

namespace {

// How far behind a coarse clock, the time kept once a tick, may be: two ticks, which covers a
// tick that is late. Negative where the system keeps no such clock.
[[maybe_unused]] std::chrono::nanoseconds twoTicksOf(clockid_t coarseClock) {
    timespec resolution{};
    if (clock_getres(coarseClock, &resolution) != 0) return std::chrono::nanoseconds(-1);
    return 2 *
           (std::chrono::seconds(resolution.tv_sec) + std::chrono::nanoseconds(resolution.tv_nsec));
}

} // namespace

std::chrono::steady_clock::time_point monotonicCeiling() {
#ifdef CLOCK_MONOTONIC_COARSE
    // The coarse clock is the steady clock as of the last tick, behind it by up to one tick.
    static const std::chrono::nanoseconds margin = twoTicksOf(CLOCK_MONOTONIC_COARSE);
    timespec coarse{};
    if (margin.count() <= 0 || clock_gettime(CLOCK_MONOTONIC_COARSE, &coarse) != 0) {
        return std::chrono::steady_clock::time_point::min();
    }
    const auto reading =
        std::chrono::seconds(coarse.tv_sec) + std::chrono::nanoseconds(coarse.tv_nsec);
    return std::chrono::steady_clock::time_point(
        std::chrono::duration_cast<std::chrono::steady_clock::duration>(reading + margin));
#else
    return std::chrono::steady_clock::time_point::min();
#endif
}

std::time_t currentSecond() {
#ifdef CLOCK_REALTIME_COARSE
    // Short of the coarse clock's margin before its second ends, the precise clock is in the
    // same second.
    static const std::chrono::nanoseconds margin = twoTicksOf(CLOCK_REALTIME_COARSE);
    timespec coarse{};
    if (margin.count() > 0 && margin < std::chrono::seconds(1) &&
        clock_gettime(CLOCK_REALTIME_COARSE, &coarse) == 0 &&
        std::chrono::nanoseconds(coarse.tv_nsec) < std::chrono::seconds(1) - margin) {
        return coarse.tv_sec;
    }
#endif
    timespec precise{};
    if (clock_gettime(CLOCK_REALTIME, &precise) != 0) return std::time(nullptr);
    return precise.tv_sec;
}

} // namespace platform::system
