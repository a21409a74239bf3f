// URL-safe Base64 against the RFC 4648 vectors.
#include "services/base64.hpp"

#include <gtest/gtest.h>

namespace {

TEST(Base64, EncodesRfc4648VectorsWithPadding) {
    // clang-format off
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
    };
    // clang-format on
    for (const auto& [in, want] : cases)
        EXPECT_EQ(services::base64::encodeURL(in), want) << in;
}

TEST(Base64, UsesTheUrlSafeAlphabet) {
    // The bytes 11111011 11111111 10111111 regroup into the six-bit values 62, 63, 62, 63, the two
    // where this alphabet has - and _.
    EXPECT_EQ(services::base64::encodeURL("\xfb\xff\xbf"), "-_-_");
    // The explicit length keeps the leading zero byte, which would otherwise end the string at
    // once.
    EXPECT_EQ(services::base64::encodeURL(std::string_view("\x00\x10\x83", 3)), "ABCD");
}

} // namespace
