// The connection driver's orders under every interleaving an engine can produce: input that
// arrives while a send is under way, several receives before one send, the end of the stream
// during a send, a pipeline longer than one send, and input after the close was decided. The
// fuzz target drives it with sends that complete at once; here they are held open.
#include "http/connection_driver.hpp"
#include "http/reply.hpp"
#include "support/echo.hpp"

#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <string_view>

namespace {

using http::ConnectionDriver;
using http::Then;

using testing_support::bodies;
using testing_support::echoRouter;
using testing_support::get;

class ConnectionDriverTest : public testing::Test {
  protected:
    std::unique_ptr<http::ThreadScratch> scratch = std::make_unique<http::ThreadScratch>();
    ConnectionDriver driver{echoRouter()};
};

TEST_F(ConnectionDriverTest, InputDuringASendIsKeptAndAnsweredWhenItEnds) {
    ASSERT_EQ(driver.received(get("/a"), *scratch), Then::Send);
    const std::string first(driver.startSend());
    EXPECT_EQ(driver.received(get("/b"), *scratch), Then::Receive) << "the send is under way";
    EXPECT_EQ(bodies(first), "/a|");
    ASSERT_EQ(driver.sent(*scratch), Then::Send);
    EXPECT_EQ(bodies(driver.startSend()), "/b|");
    EXPECT_EQ(driver.sent(*scratch), Then::Receive);
}

TEST_F(ConnectionDriverTest, ReceivesBeforeTheSendStartsLeaveInOneSend) {
    const std::string twoAndAHalf = get("/a") + get("/b") + get("/c");
    EXPECT_EQ(driver.received(twoAndAHalf.substr(0, twoAndAHalf.size() - 5), *scratch), Then::Send);
    EXPECT_EQ(driver.received(twoAndAHalf.substr(twoAndAHalf.size() - 5), *scratch), Then::Send);
    EXPECT_EQ(bodies(driver.startSend()), "/a|/b|/c|");
    EXPECT_EQ(driver.sent(*scratch), Then::Receive);
}

TEST_F(ConnectionDriverTest, TheEndOfTheStreamDuringASendClosesAfterIt) {
    ASSERT_EQ(driver.received(get("/a") + "GET /b HT", *scratch), Then::Send);
    driver.startSend();
    EXPECT_EQ(driver.ended(*scratch), Then::Receive);
    // The cut head gets its fault reply, then the connection closes.
    ASSERT_EQ(driver.sent(*scratch), Then::Send);
    EXPECT_TRUE(driver.startSend().starts_with("HTTP/1.1 400 Bad Request\r\n"));
    EXPECT_EQ(driver.sent(*scratch), Then::Close);
}

TEST_F(ConnectionDriverTest, ALongPipelineIsAnsweredOneSendAtATime) {
    std::string pipeline;
    const int requests = 4000; // far more reply bytes than one send carries
    for (int i = 0; i < requests; ++i)
        pipeline += get("/" + std::to_string(i));
    Then then = driver.received(pipeline, *scratch);
    std::string all;
    int sends = 0;
    while (then == Then::Send) {
        all += driver.startSend();
        ++sends;
        then = driver.sent(*scratch);
    }
    EXPECT_EQ(then, Then::Receive);
    EXPECT_GT(sends, 1);
    std::string want;
    for (int i = 0; i < requests; ++i)
        want += "/" + std::to_string(i) + "|";
    EXPECT_EQ(bodies(all), want);
}

TEST_F(ConnectionDriverTest, AfterTheCloseIsDecidedInputIsDropped) {
    ASSERT_EQ(driver.received(get("/a", "Connection: close\r\n") + get("/b"), *scratch),
              Then::Send);
    const std::string reply(driver.startSend());
    EXPECT_EQ(driver.received(get("/c"), *scratch), Then::Receive);
    EXPECT_EQ(bodies(reply), "/a|");
    EXPECT_EQ(driver.sent(*scratch), Then::Close);
}

TEST_F(ConnectionDriverTest, AHeadCutAtEveryByteGetsTheSameReply) {
    const std::string request = get("/split");
    for (std::size_t cut = 1; cut < request.size(); ++cut) {
        SCOPED_TRACE(cut);
        ConnectionDriver fresh(echoRouter());
        EXPECT_EQ(fresh.received(request.substr(0, cut), *scratch), Then::Receive);
        ASSERT_EQ(fresh.received(request.substr(cut), *scratch), Then::Send);
        EXPECT_EQ(bodies(fresh.startSend()), "/split|");
        EXPECT_EQ(fresh.sent(*scratch), Then::Receive);
    }
}

// A head of several reads is kept in a buffer the thread lends once it is large: the next
// large head lands in the same buffer instead of growing its own, and a few bytes of a head
// never take it.
TEST_F(ConnectionDriverTest, LargeHeadsReuseOneKeptBufferAndSmallOnesTakeNone) {
    const std::string head = get("/" + std::string(600'000, 'p'));
    const auto feed = [&](ConnectionDriver& d, std::string_view bytes) {
        Then then = Then::Receive;
        for (std::size_t at = 0; at < bytes.size(); at += http::ThreadScratch::readSize)
            then = d.received(bytes.substr(at, http::ThreadScratch::readSize), *scratch);
        return then;
    };
    ConnectionDriver first(echoRouter());
    ASSERT_EQ(feed(first, std::string_view(head).substr(0, head.size() - 1)), Then::Receive);
    EXPECT_EQ(first.holding(), head.size() - 1);
    const char* const kept = first.kept().data();
    ASSERT_EQ(first.received(head.substr(head.size() - 1), *scratch), Then::Send);
    EXPECT_EQ(first.sent(*scratch), Then::Receive);
    EXPECT_EQ(first.holding(), 0u);

    ConnectionDriver small(echoRouter());
    EXPECT_EQ(small.received("GET /", *scratch), Then::Receive);
    EXPECT_EQ(small.holding(), 5u);
    EXPECT_NE(small.kept().data(), kept);

    ConnectionDriver second(echoRouter());
    EXPECT_EQ(feed(second, std::string_view(head).substr(0, 200'000)), Then::Receive);
    EXPECT_EQ(second.kept().data(), kept);
}

} // namespace
