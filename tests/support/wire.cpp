// The end-to-end helpers: the test server on threads of its own, and the raw-bytes client.
#include "support/wire.hpp"

#include <asio/connect.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>
#include <cstdlib>
#include <regex>
#include <stdexcept>

#ifdef __linux__
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#endif

namespace testing_support {

using asio::ip::tcp;
using namespace std::chrono_literals;

// Runs the server under test on a background thread and talks to it through a blocking client that
// keeps its own buffer. TestServer builds and binds in its constructor, so the port is known
// before serve() starts, and serve()'s result travels back through a future. On the client side,
// readReply and readUntilClose both pull bytes through fill, which appends to the buffer and
// records when the connection has ended. Bytes beyond one reply stay buffered for the next call,
// so pipelined replies can be read one by one.
std::optional<http::io::EngineKind> engineUnderTest() {
    const char* name = std::getenv("SHORTENER_ENGINE");
    if (name == nullptr || *name == '\0') return std::nullopt;
    if (std::string_view(name) == "uring") return http::io::EngineKind::Uring;
    if (std::string_view(name) == "epoll") return http::io::EngineKind::Epoll;
    if (std::string_view(name) == "asio") return http::io::EngineKind::Asio;
    throw std::invalid_argument("SHORTENER_ENGINE is uring, epoll or asio, not " +
                                std::string(name));
}

namespace {

http::ServerOptions withEngine(http::ServerOptions options) {
    // An engine set by the test wins; the environment only fills the gap, and may leave it empty.
    if (!options.engine) options.engine = engineUnderTest();
    return options;
}

} // namespace

TestServer::TestServer(const http::Router& router, std::string_view address, unsigned threads,
                       http::ServerOptions options) {
    auto [server, err] = http::Server::make(router, threads, withEngine(std::move(options)));
    if (err) throw std::runtime_error(std::string(err.message()));
    server_ = std::move(server);
    if (platform::Error failure = server_->listen(address)) {
        throw std::runtime_error(std::string(failure.message()));
    }
    port_ = server_->port();
    // The task captures `this`, so the object must stay in place until serve() has returned.
    serving_ = std::async(std::launch::async, [this] { return server_->serve(); });
}

TestServer::~TestServer() {
    // Stopping comes first, or the wait would block on a serve() still running. The future is no
    // longer valid once served() has taken its result.
    server_->stop();
    if (serving_.valid()) serving_.wait();
}

// get() consumes the future, so call this again only after it returned nullopt.
std::optional<std::string> TestServer::served(std::chrono::milliseconds limit) {
    if (serving_.wait_for(limit) != std::future_status::ready) return std::nullopt;
    return std::string(serving_.get().message());
}

RawClient::RawClient(unsigned short port, bool v6) : socket_(context_) {
    const auto address = asio::ip::make_address(v6 ? "::1" : "127.0.0.1");
    socket_.connect(tcp::endpoint(address, port));
    // Each send() goes out as its own segment, so a test that splits a request really splits
    // it on the wire instead of having Nagle's algorithm join the pieces.
    socket_.set_option(tcp::no_delay(true));
}

void RawClient::send(std::string_view bytes) { asio::write(socket_, asio::buffer(bytes)); }

void RawClient::shutdownSend() { socket_.shutdown(tcp::socket::shutdown_send); }

void RawClient::sendWithEnd(std::string_view bytes) {
#ifdef __linux__
    // Corked, the bytes wait in the socket until the shutdown sends them with the FIN.
    const int on = 1;
    ::setsockopt(socket_.native_handle(), IPPROTO_TCP, TCP_CORK, &on, sizeof on);
#endif
    send(bytes);
    shutdownSend();
}

// Performs one read, waiting no later than the deadline. False means that no bytes came: time-out,
// error or end of stream.
bool RawClient::fill(std::chrono::steady_clock::time_point deadline) {
    if (closed_) return false;
    char chunk[65536];
    bool got = false;
    socket_.async_read_some(asio::buffer(chunk), [&](std::error_code ec, std::size_t n) {
        buffer_.append(chunk, n);
        got = n > 0;
        // The cancel below on time-out is not the server closing.
        if (ec && ec != asio::error::operation_aborted) closed_ = true;
    });
    // The previous run left the context stopped, and without a restart run_for would return at
    // once.
    context_.restart();
    const auto left = deadline - std::chrono::steady_clock::now();
    context_.run_for(left > 0ms ? std::chrono::duration_cast<std::chrono::milliseconds>(left)
                                : 0ms);
    // Still pending after the time limit: the handler refers to `chunk` and `got` on this stack
    // frame, so it must be cancelled and run to completion before returning.
    if (!context_.stopped()) {
        socket_.cancel();
        context_.restart();
        context_.run();
    }
    return got;
}

std::string RawClient::readReply(bool headRequest) {
    // One deadline covers head and body together, not each read.
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    std::size_t headEnd;
    while ((headEnd = buffer_.find("\r\n\r\n")) == std::string::npos) {
        if (!fill(deadline)) return "";
    }
    headEnd += 4;
    const std::string head = buffer_.substr(0, headEnd);
    // The status follows the nine characters of "HTTP/1.1 ", so "HTTP/1.1 404 Not Found" gives
    // 404.
    const int status = std::stoi(head.substr(9, 3));
    std::size_t end = headEnd;
    std::smatch match;
    // Tested before the framing headers, because a reply to HEAD may carry a Content-Length with
    // no body behind it.
    const bool bodiless = headRequest || status == 204 || status == 304 || status < 200;
    if (bodiless) {
        end = headEnd;
    } else if (std::regex_search(head, match, std::regex("\r\nContent-Length: (\\d+)\r\n"))) {
        // A head of 80 bytes with Content-Length 5 ends the reply at 85.
        end = headEnd + std::stoul(match[1]);
        while (buffer_.size() < end) {
            if (!fill(deadline)) return "";
        }
    } else if (head.find("\r\nTransfer-Encoding: chunked\r\n") != std::string::npos) {
        while ((end = buffer_.find("\r\n0\r\n\r\n", headEnd)) == std::string::npos) {
            if (!fill(deadline)) return "";
        }
        // Steps over the seven characters of the last-chunk marker, so they belong to this reply.
        end += 7;
    } else {
        // Without framing the body runs until the server closes or time runs out.
        while (fill(deadline)) {
        }
        end = buffer_.size();
    }
    std::string reply = buffer_.substr(0, end);
    buffer_.erase(0, end);
    return reply;
}

std::string RawClient::readUntilClose(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!closed_ && std::chrono::steady_clock::now() < deadline)
        fill(deadline);
    // A moved-from string has an unspecified value, hence the explicit clear.
    std::string all = std::move(buffer_);
    buffer_.clear();
    return all;
}

std::string maskDate(std::string reply) {
    static const std::regex date(
        "\r\nDate: (Mon|Tue|Wed|Thu|Fri|Sat|Sun), \\d\\d (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|"
        "Oct|Nov|Dec) \\d{4} \\d\\d:\\d\\d:\\d\\d GMT\r\n");
    // Only the first match is replaced, so similar text later in the body survives.
    return std::regex_replace(reply, date, "\r\nDate: <date>\r\n",
                              std::regex_constants::format_first_only);
}

} // namespace testing_support
