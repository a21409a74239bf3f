#include "services/url_shortener.hpp"

#include "support/fake_clock.hpp"

#include <atomic>
#include <gtest/gtest.h>
#include <thread>
#include <vector>

namespace {

using std::chrono::minutes;
using std::chrono::nanoseconds;
using testing_support::FakeClock;

// Drives the sweep task of a table on a fake clock, one pass at a time.
class SweepTest : public ::testing::Test {
  protected:
    void SetUp() override { clock->awaitSleepCalls(1); } // the sweep is waiting for tick 1

    // Moves the clock to the next tick and waits until that pass is over.
    void runPass() {
        ++passes;
        clock->advance(minutes(5) - sinceTick);
        sinceTick = {};
        clock->awaitSleepCalls(passes + 1);
    }
    void advanceBetweenTicks(nanoseconds by) {
        clock->advance(by);
        sinceTick += by;
    }
    std::string_view lookup(const std::string& code) {
        return shortener->GetOriginalURL(code).err.message;
    }

    std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
    std::shared_ptr<services::URLShortener> shortener = services::NewURLShortener(clock);
    int passes = 0;
    nanoseconds sinceTick{};
};

TEST_F(SweepTest, PassOverAnEmptyTableDoesNothing) {
    runPass();
    runPass();
    EXPECT_EQ(lookup("abcdefgh"), "short code not found");
}

TEST_F(SweepTest, LinkMadeJustAfterStartSurvivesPassTwelveAndGoesAtPassThirteen) {
    advanceBetweenTicks(nanoseconds(1));
    const std::string code = shortener->ShortenURL("https://example.org/").value;
    for (int pass = 1; pass <= 12; ++pass) runPass();
    EXPECT_EQ(lookup(code), "") << "one nanosecond short of an hour at pass 12";
    advanceBetweenTicks(nanoseconds(2));
    EXPECT_EQ(lookup(code), "URL has expired") << "expired but not yet swept";
    runPass();
    EXPECT_EQ(lookup(code), "short code not found");
}

TEST_F(SweepTest, LinkExactlyOneHourOldAtAPassStaysUntilTheNext) {
    const std::string code = shortener->ShortenURL("https://example.org/").value;
    for (int pass = 1; pass <= 12; ++pass) runPass();
    EXPECT_EQ(lookup(code), "");
    advanceBetweenTicks(nanoseconds(1));
    EXPECT_EQ(lookup(code), "URL has expired");
    runPass();
    EXPECT_EQ(lookup(code), "short code not found");
}

TEST_F(SweepTest, PassRemovesEveryExpiredLinkAndKeepsEveryLiveOne) {
    std::vector<std::string> old, young;
    for (int i = 0; i < 300; ++i) old.push_back(shortener->ShortenURL("old").value);
    for (int pass = 1; pass <= 6; ++pass) runPass();
    for (int i = 0; i < 300; ++i) young.push_back(shortener->ShortenURL("young").value);
    for (int pass = 7; pass <= 13; ++pass) runPass();
    for (const auto& code : old) EXPECT_EQ(lookup(code), "short code not found");
    for (const auto& code : young) EXPECT_EQ(shortener->GetOriginalURL(code).value, "young");
}

TEST_F(SweepTest, LookupsRunSafelyWhileSweepsDelete) {
    std::vector<std::string> codes;
    for (int i = 0; i < 200; ++i) codes.push_back(shortener->ShortenURL("x").value);
    std::atomic<bool> done{false};
    std::vector<std::thread> readers;
    for (int t = 0; t < 3; ++t) {
        readers.emplace_back([&] {
            while (!done.load()) {
                for (const auto& code : codes) {
                    const auto [target, err] = shortener->GetOriginalURL(code);
                    ASSERT_TRUE(err || target == "x");
                }
            }
        });
    }
    for (int pass = 1; pass <= 20; ++pass) {
        for (int i = 0; i < 20; ++i) (void)shortener->ShortenURL("y");
        runPass();
    }
    done = true;
    for (auto& reader : readers) reader.join();
    for (const auto& code : codes) EXPECT_EQ(lookup(code), "short code not found");
}

} // namespace
