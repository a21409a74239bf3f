// The server: picks the engine, opens the listener and serves it, reporting the first failure.
#include "http/io/server.hpp"

#include "platform/logger.hpp"
#include "platform/system.hpp"

#include <algorithm>
#include <utility>

namespace http {

// Builds a server around one of three engines and runs it on a listener. Without a requested
// engine, make tries io_uring, then epoll, then falls back to Asio. listen must succeed before
// serve, which moves the listener into the engine, so serving again needs another listen.
// listenAndServe runs the three steps in order and returns the first error.
platform::Result<std::unique_ptr<Server>> Server::make(const Router& router, unsigned threads,
                                                       ServerOptions options) {
    // Copied, not moved, as `options` goes on to the constructor, which takes the sink from it
    // again.
    io::LogSink log =
        options.log ? options.log
                    : io::LogSink([](std::string_view line) { platform::logger::println(line); });
    const std::uint64_t budget = options.memoryBudget.value_or(platform::system::memoryLimit() / 2);
    const io::EngineSetup setup{router, std::max(threads, 1u), options.acceptFault, {}, budget,
                                log};
    const std::optional<io::EngineKind> asked = options.engine;
    std::unique_ptr<io::Engine> engine;
    if (!asked || asked == io::EngineKind::Uring) {
        engine = io::makeUringEngine(setup);
        // An engine asked for by name is never swapped for another: its absence is an error.
        if (!engine && asked) return {nullptr, "io_uring is not available here"};
    }
    if (!engine && (!asked || asked == io::EngineKind::Epoll)) {
        engine = io::makeEpollEngine(setup);
        if (!engine && asked) return {nullptr, "epoll is not available here"};
    }
    if (!engine) engine = io::makeAsioEngine(setup);
    return {std::unique_ptr<Server>(new Server(std::move(options), std::move(engine))), {}};
}

Server::Server(ServerOptions options, std::unique_ptr<io::Engine> engine)
    : log_(options.log ? std::move(options.log) : io::LogSink([](std::string_view line) {
          platform::logger::println(line);
      })),
      acceptClock_(std::move(options.acceptClock)), engine_(std::move(engine)) {}

Server::~Server() = default;

platform::Error Server::listen(std::string_view address) {
    auto [listener, err] = io::Listener::open(address);
    // A failed open yields a closed Listener, so this assignment also closes any earlier one and
    // the port becomes 0.
    listener_ = std::move(listener);
    port_ = listener_.port();
    return err;
}

platform::Error Server::serve() {
    // Made before the listener is moved away, while its address is still there to read.
    io::AcceptDecider accepts(listener_.address(), log_, acceptClock_);
    platform::Error err = engine_->serve(std::move(listener_), accepts);
    // A failure recorded by the accept policy takes precedence over what the engine returned.
    return accepts.failure() ? accepts.failure() : err;
}

void Server::stop() { engine_->stop(); }

platform::Error listenAndServe(std::string_view address, const Router& router,
                               ServerOptions options) {
    // Fails only when the engine asked for is not to be had here.
    auto [server, err] = Server::make(router, platform::system::usableCpus(), std::move(options));
    if (err) return err;
    if (platform::Error listening = server->listen(address)) return listening;
    return server->serve();
}

} // namespace http
