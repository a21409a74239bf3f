// Facts about, and settings of, the process that differ from one operating system to another.
#pragma once

#include <chrono>
#include <cstdint>
#include <ctime>
#include <string>

namespace platform::system {

// How many CPUs this process may run on (its affinity mask), at least 1.
unsigned usableCpus();

// The memory this process may use, in bytes: its control group's limit where one is set
// (cgroup v2 memory.max, or v1 memory.limit_in_bytes), else the machine's memory.
std::uint64_t memoryLimit();
// The same read under `root` instead of "/" (for tests: sample files laid out like /proc and
// /sys/fs/cgroup); 0 where nothing could be read. Linux only; elsewhere always 0.
std::uint64_t memoryLimitUnder(const std::string& root);

// A reading of std::chrono::steady_clock that is never earlier than now() would give, taken
// from the time the system keeps once a tick, which costs less than a precise reading: enough
// to tell that a deadline well ahead has not come. time_point::min() where the system keeps no
// such time. (A plain value, not an optional: it is read on every request.)
std::chrono::steady_clock::time_point monotonicCeiling();

// The current second of the calendar time, as time() counts them, exactly. time() itself reads
// the time the system keeps once a tick, and for up to a tick after a second begins still gives
// the one before; this costs about what time() does, and takes a precise reading only in the
// last ticks of a second.
std::time_t currentSecond();

// Raises the soft limit on open descriptors to the hard limit, where there is such a limit.
void raiseOpenFileLimit();

// Makes the allocator give a large block back to the system when it is freed, so the memory a
// burst of big requests took is returned once their connections close.
void returnLargeBlocksWhenFreed();

// Makes a write to a pipe whose reader has gone (standard error read by a program that has
// ended) fail with an error the writer drops, instead of ending the process.
void ignoreBrokenPipes();

// SIGTERM and SIGINT end the process at once, as they do by default, but first run the hook
// given to beforeStopSignalEnds, if any. They also end it where it is the first process of a
// PID namespace (a container's entrypoint), which the kernel shields from every signal it does
// not handle: there it exits with status 128 + the signal's number. A signal that was ignored
// when the process started stays ignored. On Windows this does nothing: Ctrl+C and the closing
// of the console keep their default handling.
void endAtOnceOnStopSignals();
// `hook` runs inside a signal handler: it may only make async-signal-safe calls.
void beforeStopSignalEnds(void (*hook)());

} // namespace platform::system
