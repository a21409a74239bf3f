// Error: empty means success; a literal and an owned message read the same, through copies
// and moves alike.
#include "platform/result.hpp"

#include <gtest/gtest.h>
#include <string>
#include <utility>

namespace {

using platform::Error;

TEST(Error, EmptyIsSuccessAndAnyMessageIsAFailure) {
    EXPECT_FALSE(Error());
    EXPECT_FALSE(Error(""));
    EXPECT_FALSE(Error(std::string()));
    EXPECT_TRUE(Error("URL has expired"));
    EXPECT_TRUE(Error(std::string("listen tcp :8080: bind: Address already in use")));
}

TEST(Error, TheMessageSurvivesCopiesAndMovesAndItsSource) {
    // Longer than any short-string buffer, so that a copy that kept a view into its source
    // would read freed memory.
    const std::string text = "accept tcp [::]:8080: accept: Too many open files in system";
    struct Case {
        const char* name;
        Error err;
    };
    const Case cases[] = {
        {"literal", Error("short code not found")},
        {"owned", Error(std::string(text))},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string want(c.err.message());
        Error original = c.err;
        const Error copied = original;
        Error moved = std::move(original);
        original = Error(std::string("overwritten"));
        EXPECT_EQ(copied.message(), want);
        EXPECT_EQ(moved.message(), want);
        moved = copied;
        EXPECT_EQ(moved.message(), want);
    }
}

} // namespace
