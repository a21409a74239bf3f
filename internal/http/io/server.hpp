// The HTTP/1.x server: one listening socket, and an I/O engine that serves what it accepts on
// one event loop per usable CPU. The engine is io_uring where the system grants it, else epoll
// on Linux, else (Windows) Asio; clients cannot tell which.
#pragma once

#include "http/io/engine.hpp"
#include "http/io/listener.hpp"
#include "http/router.hpp"
#include "platform/result.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <system_error>

namespace http {

using io::EngineKind;

struct ServerOptions {
    // Which engine serves; by default io_uring where the system grants it, otherwise epoll
    // where there is epoll (Linux), otherwise Asio. Asking for an engine the system does not
    // have (io_uring where it is refused, epoll on Windows) makes Server::make fail.
    std::optional<io::EngineKind> engine;
    // Where log lines go; the standard error log by default.
    io::LogSink log;
    // For tests: see EngineSetup::acceptFault; and the clock that tells exhaustion episodes
    // apart (the steady clock by default).
    std::function<std::error_code()> acceptFault;
    io::SteadyNow acceptClock;
    // What all connections may hold together (input kept, replies not yet sent), in bytes;
    // by default half of the memory the process may use (platform::system::memoryLimit()).
    // Past three quarters of it the connections that hold the most are read no further; past
    // all of it those that hold the most are reset, largest first, and that is logged.
    std::optional<std::uint64_t> memoryBudget;
};

class Server {
  public:
    // A server on the engine `options` asks for, or the one the system offers best; fails only
    // when the engine asked for is not to be had here.
    static platform::Result<std::unique_ptr<Server>> make(const Router& router, unsigned threads,
                                                          ServerOptions options = {});
    ~Server();

    // Opens the listener on `address`: "host:port", where an empty host means every
    // interface (IPv6 and IPv4 on one socket where the system allows) and port 0 any free
    // port. Fails with the line to log, e.g. "listen tcp :8080: bind: Address already in use".
    platform::Error listen(std::string_view address);
    unsigned short port() const { return port_; }
    io::EngineKind engine() const { return engine_->kind(); }

    // Serves until accepting fails for good and returns that failure. Running out of
    // descriptors or memory is not such a failure: it is logged and accepting resumes.
    platform::Error serve();

    // Ends serve() from another thread; for tests.
    void stop();

  private:
    Server(ServerOptions options, std::unique_ptr<io::Engine> engine);

    io::LogSink log_;
    io::SteadyNow acceptClock_;
    std::unique_ptr<io::Engine> engine_;
    io::Listener listener_; // open from listen() until serve() hands it to the engine
    unsigned short port_ = 0;
};

// Listens on `address` and serves `router` with one I/O thread per usable CPU, on the engine
// `options` asks for or the best the system offers. Returns only on failure.
platform::Error listenAndServe(std::string_view address, const Router& router,
                               ServerOptions options = {});

} // namespace http
