// What the server does when accepting fails, on each engine. Real accept failures cannot be
// made on demand, so the server is given a fault to report in place of chosen accepted
// connections (which it then closes), and each kind of failure is checked over real sockets:
// a client that left is passed over in silence, running out of descriptors is logged once per
// episode and accepting goes on, and anything else stops every loop and ends serve() with the
// text the program logs before exiting with status 1.
#include "http/reply.hpp"
#include "http/router.hpp"
#include "support/wire.hpp"

#include <cerrno>
#include <cstring>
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
        r.handle("/", [](http::ResponseWriter& w, const http::Request&) {
            http::errorReply(w, "short code not found", 404);
        });
        return r;
    }();
    return router;
}

std::error_code systemError(int value) { return {value, std::system_category()}; }

// The faults to report for the next accepted connections, in order (none: the connection is
// served), and the lines the server logged.
struct Faults {
    std::mutex lock;
    std::deque<std::error_code> next;
    std::vector<std::string> logged;

    http::ServerOptions options() {
        http::ServerOptions o;
        o.acceptFault = [this] {
            const std::lock_guard guard(lock);
            if (next.empty()) return std::error_code();
            const std::error_code fault = next.front();
            next.pop_front();
            return fault;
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

std::string address(unsigned short port) { return "127.0.0.1:" + std::to_string(port); }

TEST(AcceptPolicy, AClientThatLeftIsPassedOverSilently) {
    Faults faults;
    faults.next = {systemError(ECONNABORTED), systemError(ECONNRESET)};
    TestServer server(notFoundRouter(), "127.0.0.1:0", 2, faults.options());
    EXPECT_TRUE(turnedAway(server.port()));
    EXPECT_TRUE(turnedAway(server.port()));
    EXPECT_TRUE(served(server.port()));
    EXPECT_EQ(server.served(0ms), std::nullopt) << "still serving";
    EXPECT_TRUE(faults.lines().empty());
}

TEST(AcceptPolicy, ExhaustionIsLoggedOncePerEpisodeAndAcceptingGoesOn) {
    Faults faults;
    // Two episodes: three failures in a row, a success, then one more.
    faults.next = {
        systemError(EMFILE), systemError(EMFILE), systemError(ENFILE), {}, systemError(ENOBUFS)};
    TestServer server(notFoundRouter(), "127.0.0.1:0", 2, faults.options());
    for (int i = 0; i < 3; ++i)
        EXPECT_TRUE(turnedAway(server.port()));
    EXPECT_TRUE(served(server.port()));
    EXPECT_TRUE(turnedAway(server.port()));
    EXPECT_TRUE(served(server.port()));
    const std::string prefix = "accept tcp " + address(server.port()) + ": accept: ";
    EXPECT_EQ(faults.lines(), (std::vector<std::string>{
                                  prefix + std::strerror(EMFILE) + "; retrying",
                                  prefix + std::strerror(ENOBUFS) + "; retrying",
                              }));
}

TEST(AcceptPolicy, AnyOtherFailureStopsEveryLoopAndEndsServeWithItsText) {
    Faults faults;
    faults.next = {{}, {}, systemError(EINVAL)};
    TestServer server(notFoundRouter(), "127.0.0.1:0", 2, faults.options());
    // One connection on each loop, both kept open.
    RawClient first(server.port());
    first.send(get);
    ASSERT_TRUE(first.readReply().starts_with("HTTP/1.1 404"));
    RawClient second(server.port());
    second.send(get);
    ASSERT_TRUE(second.readReply().starts_with("HTTP/1.1 404"));

    RawClient third(server.port());
    EXPECT_EQ(server.served(10s),
              "accept tcp " + address(server.port()) + ": accept: " + std::strerror(EINVAL));
    // Both loops have stopped and closed what they held.
    EXPECT_EQ(first.readUntilClose(), "");
    EXPECT_TRUE(first.closed());
    EXPECT_EQ(second.readUntilClose(), "");
    EXPECT_TRUE(second.closed());
    EXPECT_TRUE(faults.lines().empty()) << "the program logs the text serve() returns";
}

} // namespace
