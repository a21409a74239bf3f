// The allocator setting: a large block goes back to the system when freed.
#include "platform/system.hpp"

#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <ctime>
#include <gtest/gtest.h>
#include <optional>

// glibc's own allocator only: a sanitizer brings an allocator of its own.
#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define SANITIZER_ALLOCATOR 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define SANITIZER_ALLOCATOR 1
#endif

#if defined(__GLIBC__) && !defined(SANITIZER_ALLOCATOR)
#include <malloc.h>

namespace {

void* volatile keep; // the compiler may not drop a block whose address is stored here

// Without the setting, freeing one mapped block makes glibc take the next of that size from the
// heap, where it may stay resident after it is freed.
TEST(ReturnLargeBlocksWhenFreed, EachLargeBlockIsMappedOnItsOwnAndUnmappedWhenFreed) {
    platform::system::returnLargeBlocksWhenFreed();
    constexpr std::size_t size = 1 << 20;
    keep = std::malloc(size);
    std::free(keep);
    const std::size_t mappedBefore = ::mallinfo2().hblkhd;

    keep = std::malloc(size);
    ASSERT_NE(keep, nullptr);
    EXPECT_GE(::mallinfo2().hblkhd, mappedBefore + size);
    std::free(keep);
    EXPECT_EQ(::mallinfo2().hblkhd, mappedBefore);
}

} // namespace
#endif

#ifdef __linux__
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// The memory the process may use, read from sample files laid out as /proc and /sys/fs/cgroup
// are: a control group's limit where one is set, else the machine's memory.
struct File {
    const char* path;
    const char* text;
};
struct LimitCase {
    const char* name;
    std::vector<File> files;
    std::uint64_t want;
};

const std::string meminfo = "MemTotal:       24567892 kB\nMemFree:        1000 kB\n";
constexpr std::uint64_t machine = 24567892ull * 1024;

// clang-format off
const LimitCase limitCases[] = {
    {"cgroup v2 with a limit",
     {{"proc/self/cgroup", "0::/system.slice/app.service\n"},
      {"sys/fs/cgroup/system.slice/app.service/memory.max", "268435456\n"},
      {"proc/meminfo", meminfo.c_str()}},
     268435456},
    {"cgroup v2 without one",
     {{"proc/self/cgroup", "0::/user.slice\n"},
      {"sys/fs/cgroup/user.slice/memory.max", "max\n"},
      {"proc/meminfo", meminfo.c_str()}},
     machine},
    {"cgroup v1 with a limit",
     {{"proc/self/cgroup", "12:pids:/docker/abc\n4:memory:/docker/abc\n1:name=systemd:/docker/abc\n"},
      {"sys/fs/cgroup/memory/docker/abc/memory.limit_in_bytes", "536870912\n"},
      {"proc/meminfo", meminfo.c_str()}},
     536870912},
    {"cgroup v1 without one",
     {{"proc/self/cgroup", "4:memory:/\n"},
      {"sys/fs/cgroup/memory/memory.limit_in_bytes", "9223372036854771712\n"},
      {"proc/meminfo", meminfo.c_str()}},
     machine},
    {"no control group at all", {{"proc/meminfo", meminfo.c_str()}}, machine},
    {"nothing to read", {}, 0},
};
// clang-format on

TEST(MemoryLimit, ReadsTheControlGroupsLimitElseTheMachinesMemory) {
    namespace fs = std::filesystem;
    for (const LimitCase& c : limitCases) {
        SCOPED_TRACE(c.name);
        const fs::path root =
            fs::temp_directory_path() / ("memory-limit-" + std::to_string(::getpid()));
        fs::remove_all(root);
        for (const File& file : c.files) {
            fs::create_directories((root / file.path).parent_path());
            std::ofstream(root / file.path) << file.text;
        }
        EXPECT_EQ(platform::system::memoryLimitUnder(root.string()), c.want);
        fs::remove_all(root);
    }
}

TEST(MemoryLimit, TheProcessHasSome) { EXPECT_GT(platform::system::memoryLimit(), 0u); }

} // namespace
#endif

// time() reads the time kept once a tick, and for up to a tick after a second begins still gives
// the second before. The reads go on until 50 ms past a change of second, so that those just
// after it, where such a reading lags, are among them: about a second at most.
TEST(CurrentSecond, IsTheSecondThePreciseClockIsIn) {
    using std::chrono::system_clock;
    const std::time_t start = system_clock::to_time_t(system_clock::now());
    std::optional<system_clock::time_point> changed;
    for (;;) {
        const auto before = system_clock::now();
        const std::time_t second = platform::system::currentSecond();
        const auto after = system_clock::now();
        ASSERT_LE(system_clock::to_time_t(before), second);
        ASSERT_LE(second, system_clock::to_time_t(after));
        if (!changed && system_clock::to_time_t(before) > start) changed = before;
        if (changed && before - *changed > std::chrono::milliseconds(50)) break;
    }
}

// The cheap reading must never be early: a deadline it says has not come has not come.
TEST(MonotonicCeiling, IsNeverEarlierThanThePreciseReadingAndNotFarAhead) {
    for (int i = 0; i < 100000; ++i) {
        const auto precise = std::chrono::steady_clock::now();
        const auto ceiling = platform::system::monotonicCeiling();
        if (ceiling == ceiling.min()) GTEST_SKIP() << "no cheap reading on this system";
        ASSERT_GE(ceiling, precise);
        ASSERT_LE(ceiling - precise, std::chrono::milliseconds(100));
    }
}
