// The process's facts and settings on POSIX: affinity, rlimits, glibc's allocator, signals.
#include "platform/system.hpp"

#include <atomic>
#include <csignal>
#include <sched.h>
#include <sys/resource.h>
#include <thread>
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

} // namespace platform::system
