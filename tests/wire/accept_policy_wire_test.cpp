// What the server does when accepting fails, on each engine. Real accept failures cannot be
// made on demand, so the server is given a fault to report in place of chosen accepted
// connections (which it then closes), and each kind of failure is checked over real sockets:
// a client that left is passed over in silence, running out of descriptors is logged once per
// episode and accepting goes on, and anything else stops every loop and ends serve() with the
// text the program logs before exiting with status 1.
#include "http/reply.hpp"
#include "http/router.hpp"
#include "support/wire.hpp"

#include <asio/error.hpp>
#include <atomic>
#include <chrono>
#include <deque>
#include <gtest/gtest.h>
#include <mutex>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using testing_support::RawClient;
using testing_support::TestServer;

const std::string get = "GET /x HTTP/1.1\r\nHost: a\r\n\r\n";

http::Router& notFoundRouter() {
    static http::Router router = [] {
        http::Router r;
        r.handle("/", [](http::ReplyWriter& w, const http::Request&, http::HandlerBuffers&) {
            http::errorReply(w, "short code not found", 404);
        });
        return r;
    }();
    return router;
}

// The faults to report for the next accepted connections, in order (none: the connection is
// served), the lines the server logged, and the clock that tells exhaustion episodes apart.
struct Faults {
    std::mutex lock;
    std::deque<std::error_code> next;
    std::vector<std::string> logged;
    std::atomic<std::chrono::steady_clock::duration::rep> elapsed{0};

    void advance(std::chrono::steady_clock::duration by) { elapsed += by.count(); }

    http::ServerOptions options() {
        http::ServerOptions o;
        o.acceptFault = [this] {
            const std::lock_guard guard(lock);
            if (next.empty()) return std::error_code();
            const std::error_code fault = next.front();
            next.pop_front();
            return fault;
        };
        o.acceptClock = [this] {
            return std::chrono::steady_clock::time_point(
                std::chrono::steady_clock::duration(elapsed.load()));
        };
        o.log = [this](std::string_view line) {
            const std::lock_guard guard(lock);
            logged.emplace_back(line);
        };
        return o;
    }
    std::vector<std::string> lines() {
        const std::lock_guard guard(lock);
        return logged;
    }
};

bool served(unsigned short port) {
    RawClient client(port);
    client.send(get);
    return client.readReply().starts_with("HTTP/1.1 404 Not Found\r\n");
}

// A client whose connection the server closes at once, having sent nothing.
bool turnedAway(unsigned short port) {
    RawClient client(port);
    client.send(get);
    return client.readUntilClose().empty() && client.closed();
}

// Codes named the portable way, in the system's category: the same failures as each system
// reports them to the front end.
std::error_code code(asio::error::basic_errors name) {
    return {static_cast<int>(name), std::system_category()};
}
std::string message(asio::error::basic_errors name) { return code(name).message(); }

std::string address(unsigned short port) { return "127.0.0.1:" + std::to_string(port); }

TEST(AcceptPolicy, AClientThatLeftIsPassedOverSilently) {
    Faults faults;
    faults.next = {code(asio::error::connection_aborted), code(asio::error::connection_reset)};
    TestServer server(notFoundRouter(), "127.0.0.1:0", 2, faults.options());
    EXPECT_TRUE(turnedAway(server.port()));
    EXPECT_TRUE(turnedAway(server.port()));
    EXPECT_TRUE(served(server.port()));
    EXPECT_EQ(server.served(0ms), std::nullopt) << "still serving";
    EXPECT_TRUE(faults.lines().empty());
}

TEST(AcceptPolicy, ExhaustionIsLoggedOncePerEpisodeAndAcceptingGoesOn) {
    Faults faults;
    // Three failures in a row; an accept between two failures, which does not end the episode;
    // a second of accepting, which does; then a new episode.
    faults.next = {code(asio::error::no_descriptors),  code(asio::error::no_memory),
                   code(asio::error::no_descriptors),  {},
                   code(asio::error::no_buffer_space), {},
                   code(asio::error::no_memory)};
    TestServer server(notFoundRouter(), "127.0.0.1:0", 2, faults.options());
    for (int i = 0; i < 3; ++i)
        EXPECT_TRUE(turnedAway(server.port()));
    EXPECT_TRUE(served(server.port()));
    EXPECT_TRUE(turnedAway(server.port()));
    faults.advance(http::io::AcceptDecider::episodeGap);
    EXPECT_TRUE(served(server.port()));
    EXPECT_TRUE(turnedAway(server.port()));
    EXPECT_TRUE(served(server.port()));
    const std::string prefix = "accept tcp " + address(server.port()) + ": accept: ";
    EXPECT_EQ(faults.lines(), (std::vector<std::string>{
                                  prefix + message(asio::error::no_descriptors) + "; retrying",
                                  prefix + message(asio::error::no_memory) + "; retrying",
                              }));
}

TEST(AcceptPolicy, AnyOtherFailureStopsEveryLoopAndEndsServeWithItsText) {
    Faults faults;
    faults.next = {{}, {}, code(asio::error::invalid_argument)};
    TestServer server(notFoundRouter(), "127.0.0.1:0", 2, faults.options());
    // One connection on each loop, both kept open.
    RawClient first(server.port());
    first.send(get);
    ASSERT_TRUE(first.readReply().starts_with("HTTP/1.1 404"));
    RawClient second(server.port());
    second.send(get);
    ASSERT_TRUE(second.readReply().starts_with("HTTP/1.1 404"));

    RawClient third(server.port());
    EXPECT_EQ(server.served(10s), "accept tcp " + address(server.port()) +
                                      ": accept: " + message(asio::error::invalid_argument));
    // Both loops have stopped and closed what they held.
    EXPECT_EQ(first.readUntilClose(), "");
    EXPECT_TRUE(first.closed());
    EXPECT_EQ(second.readUntilClose(), "");
    EXPECT_TRUE(second.closed());
    EXPECT_TRUE(faults.lines().empty()) << "the program logs the text serve() returns";
}

} // namespace
