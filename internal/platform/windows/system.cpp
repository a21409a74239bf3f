// The process's facts and settings on Windows, where most have nothing to set.
#include "platform/system.hpp"

#include <bit>
#include <windows.h>

namespace platform::system {

unsigned usableCpus() {
    DWORD_PTR process = 0;
    DWORD_PTR systemMask = 0;
    if (::GetProcessAffinityMask(::GetCurrentProcess(), &process, &systemMask) && process != 0) {
        return static_cast<unsigned>(std::popcount(static_cast<unsigned long long>(process)));
    }
    return 1;
}

// The machine's memory: a job object's limit is not read.
std::uint64_t memoryLimit() {
    MEMORYSTATUSEX status{};
    status.dwLength = sizeof status;
    return ::GlobalMemoryStatusEx(&status) ? status.ullTotalPhys : 0;
}

std::uint64_t memoryLimitUnder(const std::string&) { return 0; }

// Windows has no per-process descriptor limit to raise.
void raiseOpenFileLimit() {}

// The Windows heap has no such setting: it decides for itself when to give memory back.
void returnLargeBlocksWhenFreed() {}

// Windows raises no signal for a broken pipe: the write fails, and the error is dropped.
void ignoreBrokenPipes() {}

// Ctrl+C, Ctrl+Break and the closing of the console keep their default handling.
void endAtOnceOnStopSignals() {}
void beforeStopSignalEnds(void (*)()) {}

std::time_t currentSecond() {
    return std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
}

std::chrono::steady_clock::time_point monotonicCeiling() {
    return std::chrono::steady_clock::time_point::min(); // the precise reading is cheap here
}

} // namespace platform::system
