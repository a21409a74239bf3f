// The expiry sweep on a fake clock: its period and phase, what it removes and what it keeps.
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
        return shortener->GetOriginalURL(code).err.message();
    }

    std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
    std::shared_ptr<services::URLShortener> shortener = services::NewURLShortener(clock);
    int passes = 0;
    nanoseconds sinceTick{};
};

// Passes over an empty table keep the sweep to its five-minute phase: a link filed after them is
// removed by the first pass more than an hour after it was filed.
TEST_F(SweepTest, PassesOverAnEmptyTableKeepThePhase) {
    runPass();
    runPass();
    advanceBetweenTicks(std::chrono::minutes(2));
    const std::string code = shortener->ShortenURL("https://example.org/").value;
    for (int pass = 3; pass <= 14; ++pass)
        runPass();
    EXPECT_EQ(lookup(code), "") << "58 minutes old at pass 14";
    runPass();
    EXPECT_EQ(lookup(code), "short code not found") << "63 minutes old at pass 15";
}

// A pass removes only links more than one hour old: one filed at a tick is exactly one hour old
// at the twelfth pass after it and stays, as does one filed a moment later; once expired, each
// answers "URL has expired" until the thirteenth pass removes it.
TEST_F(SweepTest, PassKeepsALinkOfExactlyOneHourAndRemovesItAtTheNext) {
    const std::string atTick = shortener->ShortenURL("https://example.org/a").value;
    advanceBetweenTicks(nanoseconds(1));
    const std::string later = shortener->ShortenURL("https://example.org/b").value;
    for (int pass = 1; pass <= 12; ++pass)
        runPass();
    EXPECT_EQ(lookup(atTick), "") << "exactly one hour old at pass 12";
    EXPECT_EQ(lookup(later), "");
    advanceBetweenTicks(nanoseconds(1));
    EXPECT_EQ(lookup(atTick), "URL has expired") << "expired but not yet swept";
    EXPECT_EQ(lookup(later), "") << "exactly one hour old";
    advanceBetweenTicks(nanoseconds(1));
    EXPECT_EQ(lookup(later), "URL has expired");
    runPass();
    EXPECT_EQ(lookup(atTick), "short code not found");
    EXPECT_EQ(lookup(later), "short code not found");
}

TEST_F(SweepTest, PassRemovesEveryExpiredLinkAndKeepsEveryLiveOne) {
    std::vector<std::string> old, young;
    for (int i = 0; i < 300; ++i)
        old.push_back(shortener->ShortenURL("old").value);
    for (int pass = 1; pass <= 6; ++pass)
        runPass();
    for (int i = 0; i < 300; ++i)
        young.push_back(shortener->ShortenURL("young").value);
    for (int pass = 7; pass <= 13; ++pass)
        runPass();
    for (const auto& code : old)
        EXPECT_EQ(lookup(code), "short code not found");
    for (const auto& code : young)
        EXPECT_EQ(shortener->GetOriginalURL(code).value, "young");
}

// Readers see each link go only forwards, live, then expired, then gone, while sweeps delete
// around them; under ThreadSanitizer this is also the table's data-race test.
TEST_F(SweepTest, LookupsRunSafelyWhileSweepsDelete) {
    std::vector<std::string> codes;
    for (int i = 0; i < 200; ++i)
        codes.push_back(shortener->ShortenURL("x").value);
    enum State { Live, Expired, Gone };
    std::atomic<bool> done{false};
    std::atomic<int> ready{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < 3; ++t) {
        readers.emplace_back([&] {
            std::vector<State> last(codes.size(), Live);
            bool first = true;
            while (first || !done.load()) {
                for (std::size_t i = 0; i < codes.size(); ++i) {
                    const auto [target, err] = shortener->GetOriginalURL(codes[i]);
                    State now = Gone;
                    if (!err) {
                        EXPECT_EQ(target, "x");
                        now = Live;
                    } else if (err.message() == "URL has expired") {
                        now = Expired;
                    } else {
                        EXPECT_EQ(err.message(), "short code not found");
                    }
                    EXPECT_GE(now, last[i]) << codes[i] << " went back";
                    EXPECT_TRUE(!first || now == Live) << "before any pass";
                    last[i] = now;
                }
                if (first) ++ready;
                first = false;
            }
        });
    }
    while (ready.load() < 3)
        std::this_thread::yield(); // each reader has seen every link live
    for (int pass = 1; pass <= 20; ++pass) {
        for (int i = 0; i < 20; ++i)
            (void)shortener->ShortenURL("y");
        runPass();
    }
    done = true;
    for (auto& reader : readers)
        reader.join();
    for (const auto& code : codes)
        EXPECT_EQ(lookup(code), "short code not found");
}

} // namespace
