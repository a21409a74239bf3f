// Facts about, and settings of, the process that differ from one operating system to another.
#pragma once

namespace system_info {

// How many CPUs this process may run on (its affinity mask), at least 1.
unsigned usableCpus();

// Raises the soft limit on open descriptors to the hard limit, where there is such a limit.
void raiseOpenFileLimit();

// Makes the allocator give a large block back to the system when it is freed, so the memory a
// burst of big requests took is returned once their connections close.
void returnLargeBlocksWhenFreed();

// Makes a write to a pipe whose reader has gone (standard error read by a program that has
// ended) fail with an error the writer drops, instead of ending the process.
void ignoreBrokenPipes();

} // namespace system_info
