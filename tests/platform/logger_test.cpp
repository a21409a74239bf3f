#include "logger/logger.hpp"

#include <cstdlib>
#include <ctime>
#include <gtest/gtest.h>

namespace {

class LoggerTest : public ::testing::Test {
  protected:
    // The stamps below are UTC whatever zone the machine is set to.
    void SetUp() override {
#ifdef _WIN32
        ::_putenv_s("TZ", "UTC");
        ::_tzset();
#else
        ::setenv("TZ", "UTC", 1);
        ::tzset();
#endif
    }
};

TEST_F(LoggerTest, PrefixesLocalDateAndTimeZeroPadded) {
    const std::time_t when = 1767236645; // 2026-01-01 03:04:05 UTC
    EXPECT_EQ(logger::formatLine(when, "Server starting on port 8080..."),
              "2026/01/01 03:04:05 Server starting on port 8080...\n");
}

TEST_F(LoggerTest, AddsALineFeedOnlyWhenMissing) {
    EXPECT_EQ(logger::formatLine(0, "done\n"), "1970/01/01 00:00:00 done\n");
    EXPECT_EQ(logger::formatLine(0, ""), "1970/01/01 00:00:00 \n");
}

} // namespace
