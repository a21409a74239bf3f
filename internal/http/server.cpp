#include "http/server.hpp"

#include "http/accept_policy.hpp"
#include "http/connection.hpp"
#include "http/socket_options.hpp"
#include "logger/logger.hpp"
#include "system/system.hpp"

#include <asio/executor_work_guard.hpp>
#include <asio/ip/v6_only.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <charconv>
#include <limits>
#include <thread>

namespace http {
namespace {

using asio::ip::tcp;

// ":8080" or "127.0.0.1:0" or "[::1]:0". An empty host is every interface.
bool parseAddress(std::string_view address, std::string_view& host, unsigned short& port) {
    const std::size_t colon = address.rfind(':');
    if (colon == std::string_view::npos) return false;
    host = address.substr(0, colon);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        host = host.substr(1, host.size() - 2);
    }
    const std::string_view digits = address.substr(colon + 1);
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
    return ec == std::errc() && end == digits.data() + digits.size() && !digits.empty();
}

} // namespace

struct Server::Loop {
    asio::io_context context{1}; // one thread runs each loop: no locking inside it
    asio::executor_work_guard<asio::io_context::executor_type> work{context.get_executor()};
};

Server::Server(const Router& router, unsigned threads)
    : router_(router), loops_([&] {
          std::vector<std::unique_ptr<Loop>> loops;
          for (unsigned i = 0; i < std::max(threads, 1u); ++i) {
              loops.push_back(std::make_unique<Loop>());
          }
          return loops;
      }()),
      listener_(loops_.front()->context) {}

Server::~Server() = default;

std::string Server::listen(std::string_view address) {
    const std::string prefix = "listen tcp " + std::string(address) + ": ";
    std::string_view host;
    unsigned short port = 0;
    if (!parseAddress(address, host, port)) return prefix + "address: invalid address";

    std::error_code ec;
    tcp::endpoint endpoint;
    if (host.empty()) {
        // One IPv6 socket that also takes IPv4 clients, where the system has IPv6.
        listener_.open(tcp::v6(), ec);
        if (!ec) listener_.set_option(asio::ip::v6_only(false), ec);
        if (ec) {
            std::error_code ignored;
            listener_.close(ignored);
            ec.clear();
            listener_.open(tcp::v4(), ec);
            endpoint = tcp::endpoint(tcp::v4(), port);
        } else {
            endpoint = tcp::endpoint(tcp::v6(), port);
        }
    } else {
        const asio::ip::address ip = asio::ip::make_address(std::string(host), ec);
        if (ec) return prefix + "address: " + ec.message();
        endpoint = tcp::endpoint(ip, port);
        listener_.open(endpoint.protocol(), ec);
    }
    if (ec) return prefix + "socket: " + ec.message();
    prepareListener(listener_, ec);
    if (ec) return prefix + "setsockopt: " + ec.message();
    listener_.bind(endpoint, ec);
    if (ec) return prefix + "bind: " + ec.message();
    // The system's maximum backlog: larger requests are cut down to it.
    listener_.listen(std::numeric_limits<int>::max(), ec);
    if (ec) return prefix + "listen: " + ec.message();
    return {};
}

std::string Server::listenerAddress() const {
    std::error_code ec;
    const tcp::endpoint endpoint = listener_.local_endpoint(ec);
    const std::string ip = endpoint.address().to_string();
    const std::string port = std::to_string(endpoint.port());
    return endpoint.address().is_v6() ? "[" + ip + "]:" + port : ip + ":" + port;
}

unsigned short Server::port() const {
    std::error_code ec;
    return listener_.local_endpoint(ec).port();
}

DetachedTask Server::acceptLoop() {
    // An episode of exhaustion ends once accepting has gone this long without running out. A
    // descriptor that comes free in the middle of one lets an accept through without ending
    // it: under Wine the Wine server's own files share the limit and come and go.
    constexpr auto episodeGap = std::chrono::seconds(1);
    std::size_t next = 0;
    bool exhausted = false;
    std::chrono::steady_clock::time_point lastExhausted;
    asio::steady_timer backoff(loops_.front()->context);
    for (;;) {
        asio::io_context& target = loops_[next]->context;
        Socket socket(target);
        const IoResult accepted = co_await awaitIo(
            [&](ResumeTask done) { listener_.async_accept(socket, std::move(done)); });
        const std::error_code ec = accepted.error;
        if (!ec) {
            next = (next + 1) % loops_.size();
            if (exhausted && std::chrono::steady_clock::now() - lastExhausted >= episodeGap) {
                exhausted = false;
            }
            prepareAccepted(socket);
            if (&target == &loops_.front()->context) {
                serveConnection(std::move(socket), router_);
            } else {
                asio::post(target, [this, socket = std::move(socket)]() mutable {
                    serveConnection(std::move(socket), router_);
                });
            }
            continue;
        }
        if (ec == asio::error::operation_aborted) co_return;
        const AcceptFailure failure = classifyAcceptFailure(ec);
        if (failure == AcceptFailure::Reset) continue;
        if (failure == AcceptFailure::Exhaustion) {
            // Any client can exhaust descriptors by opening connections: wait for some to
            // close instead of giving up. Logged once per episode.
            if (!exhausted) {
                logger::println("accept tcp " + listenerAddress() + ": accept: " + ec.message() +
                                "; retrying");
            }
            exhausted = true;
            lastExhausted = std::chrono::steady_clock::now();
            backoff.expires_after(std::chrono::milliseconds(50));
            co_await awaitIo([&](ResumeTask done) { backoff.async_wait(std::move(done)); });
            continue;
        }
        failure_ = "accept tcp " + listenerAddress() + ": accept: " + ec.message();
        for (auto& loop : loops_)
            loop->context.stop();
        co_return;
    }
}

std::string Server::serve() {
    asio::post(loops_.front()->context, [this] { acceptLoop(); });
    std::vector<std::thread> threads;
    for (std::size_t i = 1; i < loops_.size(); ++i) {
        threads.emplace_back([this, i] { loops_[i]->context.run(); });
    }
    loops_.front()->context.run();
    for (auto& loop : loops_)
        loop->context.stop();
    for (auto& thread : threads)
        thread.join();
    return failure_;
}

void Server::stop() {
    for (auto& loop : loops_)
        loop->context.stop();
}

std::string listenAndServe(std::string_view address, const Router& router) {
    Server server(router, system_info::usableCpus());
    if (std::string failure = server.listen(address); !failure.empty()) return failure;
    return server.serve();
}

} // namespace http
