// Picking the engine the system grants, and running it with the accept-failure decider.
#include "http/server.hpp"

#include "logger/logger.hpp"
#include "system/system.hpp"

#include <algorithm>
#include <stdexcept>

namespace http {
namespace {

// With no engine asked for, tries io_uring, then epoll, then Asio, moving on whenever a maker
// returns null. A caller who names io_uring or epoll gets that one or an exception, not a silent
// substitute.
std::unique_ptr<io::Engine> makeEngine(const Router& router, unsigned threads,
                                       const ServerOptions& options) {
    // A thread count of 0 is raised to 1.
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

// Only the log is moved out of `options`, so the engine choice and accept fault that makeEngine()
// reads are still intact.
Server::Server(const Router& router, unsigned threads, ServerOptions options)
    : log_(options.log ? std::move(options.log)
                       : io::LogSink([](std::string_view line) { logger::println(line); })),
      acceptClock_(options.acceptClock), engine_(makeEngine(router, threads, options)) {}

Server::~Server() = default;

std::string Server::listen(std::string_view address) {
    std::string failure;
    listener_ = io::Listener::open(address, failure);
    // Copied now because serve() gives the listener away.
    port_ = listener_.port();
    return failure;
}

std::string Server::serve() {
    // Built before the call below moves the listener out, while its address can still be read.
    io::AcceptDecider accepts(listener_.address(), log_, acceptClock_);
    std::string failure = engine_->serve(std::move(listener_), accepts);
    // The decider's failure, when it has one, takes precedence over the engine's.
    return accepts.failure().empty() ? failure : accepts.failure();
}

void Server::stop() { engine_->stop(); }

std::string listenAndServe(std::string_view address, const Router& router) {
    Server server(router, system_info::usableCpus());
    if (std::string failure = server.listen(address); !failure.empty()) return failure;
    return server.serve();
}

} // namespace http
