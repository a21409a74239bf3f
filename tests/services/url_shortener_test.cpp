// The link table on a fake clock: filing, looking up, the one-hour lifetime and its errors.
#include "services/url_shortener.hpp"

#include "support/fake_clock.hpp"

#include <gtest/gtest.h>

namespace {

using std::chrono::hours;
using std::chrono::nanoseconds;
using testing_support::FakeClock;

class URLShortenerTest : public ::testing::Test {
  protected:
    // The cheap reading runs ahead as the system clock's does, so every age near the hour is
    // settled by the precise one.
    URLShortenerTest() { clock->setCeilingLead(std::chrono::milliseconds(8)); }

    std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
    // The table alone, without the sweep task that NewURLShortener starts: a sweep woken by
    // these clock moves would race the lookups under test. The sweep has tests of its own.
    std::shared_ptr<services::URLShortener> shortener =
        std::make_shared<services::URLShortener>(clock);

    std::string shorten(std::string_view url) {
        auto [code, err] = shortener->ShortenURL(url);
        EXPECT_FALSE(err) << err.message();
        return code;
    }
};

TEST_F(URLShortenerTest, EmptyURLIsRefusedAndFilesNothing) {
    const auto [code, err] = shortener->ShortenURL("");
    EXPECT_EQ(err.message(), "URL cannot be empty");
    EXPECT_EQ(code, "");
    EXPECT_EQ(shortener->GetOriginalURL("").err.message(), "short code not found");
}

TEST_F(URLShortenerTest, SameURLTwiceGivesTwoCodesThatBothResolve) {
    const std::string url = "https://example.org/a?b=c&d";
    const std::string first = shorten(url);
    const std::string second = shorten(url);
    EXPECT_NE(first, second);
    for (const std::string& code : {first, second}) {
        const auto [target, err] = shortener->GetOriginalURL(code);
        EXPECT_FALSE(err);
        EXPECT_EQ(target, url);
    }
}

TEST_F(URLShortenerTest, StoresAnyNonEmptyTextByteForByte) {
    const std::string text("not a url \xff\x00 <&>", 17);
    EXPECT_EQ(shortener->GetOriginalURL(shorten(text)).value, text);
}

TEST_F(URLShortenerTest, LookupIsExactAndCaseSensitive) {
    const std::string code = shorten("https://example.org/");
    std::string flipped = code;
    for (char& c : flipped) {
        if (std::islower(static_cast<unsigned char>(c))) {
            c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        } else if (std::isupper(static_cast<unsigned char>(c))) {
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        }
    }
    ASSERT_NE(flipped, code) << "a code always holds a letter in its first position";
    // clang-format off
    for (const std::string& other : {flipped, std::string(""), code + "/", code.substr(1),
                                     code.substr(0, 7)}) {
        // clang-format on
        EXPECT_EQ(shortener->GetOriginalURL(other).err.message(), "short code not found") << other;
    }
}

TEST_F(URLShortenerTest, MovingTheWallClockChangesNoAge) {
    const std::string code = shorten("https://example.org/");
    clock->moveWall(hours(48));
    EXPECT_FALSE(shortener->GetOriginalURL(code).err) << "wall clock forwards";
    clock->moveWall(-hours(96));
    clock->advance(hours(1));
    EXPECT_FALSE(shortener->GetOriginalURL(code).err) << "wall clock backwards";
    clock->moveWall(-hours(5));
    clock->advance(nanoseconds(1));
    EXPECT_EQ(shortener->GetOriginalURL(code).err.message(), "URL has expired");
}

TEST_F(URLShortenerTest, EachLinkAgesFromTheMomentItWasFiled) {
    const std::string first = shorten("https://example.org/first");
    clock->advance(std::chrono::minutes(30));
    const std::string second = shorten("https://example.org/second");
    clock->advance(std::chrono::minutes(30) + nanoseconds(1));
    EXPECT_EQ(shortener->GetOriginalURL(first).err.message(), "URL has expired");
    EXPECT_EQ(shortener->GetOriginalURL(second).value, "https://example.org/second");
    clock->advance(std::chrono::minutes(30) - nanoseconds(1));
    EXPECT_EQ(shortener->GetOriginalURL(second).value, "https://example.org/second")
        << "exactly one hour after it was filed";
    clock->advance(nanoseconds(1));
    const auto [target, err] = shortener->GetOriginalURL(second);
    EXPECT_EQ(err.message(), "URL has expired") << "a moment past one hour";
    EXPECT_EQ(target, "");
}

} // namespace

namespace {

TEST_F(URLShortenerTest, CopyingFormGivesTheSameAnswersAndClearsTheTargetOnError) {
    const std::string code = shorten("https://example.org/long/enough/to/live/on/the/heap");
    std::string target = "left over";
    EXPECT_FALSE(shortener->GetOriginalURL(code, target));
    EXPECT_EQ(target, "https://example.org/long/enough/to/live/on/the/heap");
    EXPECT_EQ(shortener->GetOriginalURL("nope", target).message(), "short code not found");
    EXPECT_EQ(target, "");
    clock->advance(hours(2));
    EXPECT_EQ(shortener->GetOriginalURL(code, target).message(), "URL has expired");
    EXPECT_EQ(target, "");
}

// A thread answers a repeated lookup from what it found last time, so that must never outlive
// its table: another table, even one at the same address, has its own links.
TEST_F(URLShortenerTest, ARepeatedLookupIsAnsweredByItsOwnTableOnly) {
    const std::string code = shorten("https://example.org/");
    ASSERT_EQ(shortener->GetOriginalURL(code).value, "https://example.org/");
    ASSERT_EQ(shortener->GetOriginalURL(code).value, "https://example.org/");
    const auto other = std::make_shared<services::URLShortener>(clock);
    EXPECT_EQ(other->GetOriginalURL(code).err.message(), "short code not found");
    // The same again after the first table is gone, should the second take its place.
    shortener.reset();
    shortener = std::make_shared<services::URLShortener>(clock);
    EXPECT_EQ(shortener->GetOriginalURL(code).err.message(), "short code not found");
    clock->advance(hours(2));
    EXPECT_EQ(other->GetOriginalURL(code).err.message(), "short code not found");
}

} // namespace
