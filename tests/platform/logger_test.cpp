// Log lines: the local time stamp in a zone with a half-hour offset, and the final line feed.
#include "platform/logger.hpp"

#include <cstdlib>
#include <ctime>
#include <gtest/gtest.h>

namespace {

// The stamps below are local time in Asia/Kolkata (UTC+05:30, no daylight saving), written in
// TZ as an IANA name. The Linux program takes its zone from TZ, so the fixture sets it. The
// Windows program takes its zone from the system, never from TZ: the test's environment
// (the windows test preset) starts it with the host's zone set to Asia/Kolkata, which Wine
// maps into the system's zone, and the fixture puts the same name into the C runtime's TZ,
// which the runtime misreads as UTC; a stamp taken from the runtime would show it.
class LoggerTest : public ::testing::Test {
  protected:
    void SetUp() override {
#ifdef _WIN32
        ::_putenv_s("TZ", "Asia/Kolkata");
        ::_tzset();
#else
        ::setenv("TZ", "Asia/Kolkata", 1);
        ::tzset();
#endif
    }
};

TEST_F(LoggerTest, PrefixesLocalDateAndTimeOfTheZoneZeroPadded) {
    struct Case {
        const char* name;
        std::time_t when;
        const char* want;
    };
    // clang-format off
    const Case cases[] = {
        {"half-hour offset",          1767236645, "2026/01/01 08:34:05 "}, // 03:04:05 UTC
        {"the offset moves the date", 1767293999, "2026/01/02 00:29:59 "}, // 18:59:59 UTC
        {"the epoch",                 0,          "1970/01/01 05:30:00 "},
    };
    // clang-format on
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(platform::logger::formatLine(c.when, "Server starting on port 8080..."),
                  std::string(c.want) + "Server starting on port 8080...\n");
    }
}

TEST_F(LoggerTest, AddsALineFeedOnlyWhenMissing) {
    EXPECT_EQ(platform::logger::formatLine(0, "done\n"), "1970/01/01 05:30:00 done\n");
    EXPECT_EQ(platform::logger::formatLine(0, ""), "1970/01/01 05:30:00 \n");
}

} // namespace
