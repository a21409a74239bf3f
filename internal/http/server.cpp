#include "http/server.hpp"

#include "http/socket_options.hpp"
#include "logger/logger.hpp"
#include "system/system.hpp"

#include <algorithm>
#include <asio/ip/v6_only.hpp>
#include <charconv>
#include <limits>
#include <stdexcept>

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

std::unique_ptr<io::Engine> makeEngine(const Router& router, unsigned threads,
                                       const ServerOptions& options) {
    const io::EngineSetup setup{router, std::max(threads, 1u), options.acceptFault};
    const std::optional<io::EngineKind> asked = options.engine;
    if (!asked || asked == io::EngineKind::Uring) {
        if (auto engine = io::makeUringEngine(setup)) return engine;
        if (asked) throw std::runtime_error("io_uring is not available here");
    }
    if (!asked || asked == io::EngineKind::Epoll) {
        if (auto engine = io::makeEpollEngine(setup)) return engine;
        if (asked) throw std::runtime_error("epoll is not available here");
    }
    return io::makeAsioEngine(setup);
}

} // namespace

Server::Server(const Router& router, unsigned threads, ServerOptions options)
    : log_(options.log ? std::move(options.log)
                       : io::LogSink([](std::string_view line) { logger::println(line); })),
      acceptClock_(options.acceptClock), engine_(makeEngine(router, threads, options)),
      listener_(engine_->listenerContext()) {}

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

std::string Server::serve() {
    io::AcceptDecider accepts(listenerAddress(), log_, acceptClock_);
    std::string failure = engine_->serve(listener_, accepts);
    return accepts.failure().empty() ? failure : accepts.failure();
}

void Server::stop() { engine_->stop(); }

std::string listenAndServe(std::string_view address, const Router& router) {
    Server server(router, system_info::usableCpus());
    if (std::string failure = server.listen(address); !failure.empty()) return failure;
    return server.serve();
}

} // namespace http
