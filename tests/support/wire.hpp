// End-to-end helpers: a server on an ephemeral loopback port, run on threads of its own, and
// a raw-bytes client with time limits, so a test reads exactly what went over the wire.
#pragma once

#include "http/io/server.hpp"
#include "http/router.hpp"

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace testing_support {

// The engine the suites run on: SHORTENER_ENGINE=uring, =epoll or =asio, each suite being
// registered once per engine; unset, the server picks as the program does.
std::optional<http::io::EngineKind> engineUnderTest();

class TestServer {
  public:
    explicit TestServer(const http::Router& router, std::string_view address = "127.0.0.1:0",
                        unsigned threads = 2, http::ServerOptions options = {});
    ~TestServer();
    unsigned short port() const { return port_; }
    // Waits for serve() to return, at most `limit`; its failure's text, or nullopt if it still
    // runs.
    std::optional<std::string> served(std::chrono::milliseconds limit);

  private:
    std::unique_ptr<http::Server> server_;
    unsigned short port_ = 0;
    std::future<platform::Error> serving_;
};

class RawClient {
  public:
    // Connects to the port on 127.0.0.1, or on ::1 when `v6` is set.
    explicit RawClient(unsigned short port, bool v6 = false);

    void send(std::string_view bytes);
    void shutdownSend();
    // Sends `bytes` and shuts down, with the end of the stream in the same segment as the
    // bytes where the system allows (Linux): the server then sees both in one event.
    void sendWithEnd(std::string_view bytes);

    // Reads one reply: its head, then a body framed by Content-Length or chunked coding, or
    // none for HEAD requests (`headRequest`) and bodiless statuses. "" on time-out or close.
    std::string readReply(bool headRequest = false);
    // Reads until the server closes; what arrived. `closed()` tells whether it did close.
    std::string readUntilClose(std::chrono::milliseconds limit = std::chrono::seconds(5));
    bool closed() const { return closed_; }

  private:
    bool fill(std::chrono::steady_clock::time_point deadline); // reads more into buffer_

    asio::io_context context_;
    asio::ip::tcp::socket socket_;
    std::string buffer_;
    bool closed_ = false;
};

// The reply with its "Date" value replaced by "<date>", after checking that it has the form
// "Sun, 06 Nov 1994 08:49:37 GMT". A malformed date is left in place, so the comparison fails.
std::string maskDate(std::string reply);

} // namespace testing_support
