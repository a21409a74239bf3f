#include "system/system.hpp"

#include <csignal>
#include <sched.h>
#include <sys/resource.h>
#include <thread>
#if defined(__GLIBC__) // known once a C library header is in
#include <malloc.h>
#endif

namespace system_info {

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

} // namespace system_info
