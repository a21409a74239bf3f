// The seam between the server and the machinery that moves bytes. An engine owns the I/O
// threads, one event loop each, serves the listener it is handed, and stops on request. Every
// engine is the one front end (front_end.hpp) over a backend that makes the system calls
// (backend.hpp): io_uring and epoll on Linux, Asio on Windows (and on Linux when tests choose
// it). Nothing above server.hpp knows the engines.
#pragma once

#include "http/io/accept_decider.hpp"
#include "http/io/listener.hpp"
#include "http/router.hpp"
#include "platform/result.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <system_error>

namespace http::io {

enum class EngineKind { Uring, Epoll, Asio };

// How long a closing connection keeps dropping what the client still sends, so that its close
// does not reset the connection before the client has read the reply.
inline constexpr std::chrono::milliseconds lingerTime{500};

struct EngineSetup {
    const Router& router;
    unsigned threads = 1;
    // For tests: called for each accepted connection; a failure it returns replaces the
    // connection, which is closed, and goes to the AcceptDecider like a real one.
    std::function<std::error_code()> acceptFault;
    // For tests: what the loops' deadlines are measured on; the steady clock by default.
    std::function<std::chrono::steady_clock::time_point()> clock;
    // What all connections may hold together (input kept, replies not yet sent), in bytes; 0
    // for no budget. Where overload actions are logged.
    std::uint64_t memoryBudget = 0;
    LogSink log;
};

class Engine {
  public:
    virtual ~Engine() = default;
    virtual EngineKind kind() const = 0;
    // Serves connections from `listener` (bound and listening, and the engine's to close)
    // until stop() or until `accepts` says to stop; runs the first loop on the calling thread.
    // Returns the failure of the engine itself, if any.
    virtual platform::Error serve(Listener listener, AcceptDecider& accepts) = 0;
    // Ends serve() from any thread, before or while it runs.
    virtual void stop() = 0;
};

// Null where the system refuses io_uring (a seccomp profile, kernel.io_uring_disabled, an old
// kernel) or lacks a feature the engine needs; then the epoll engine serves instead.
std::unique_ptr<Engine> makeUringEngine(const EngineSetup& setup);
// Null where there is no epoll (Windows), or where its instances cannot be made.
std::unique_ptr<Engine> makeEpollEngine(const EngineSetup& setup);
std::unique_ptr<Engine> makeAsioEngine(const EngineSetup& setup);

} // namespace http::io
