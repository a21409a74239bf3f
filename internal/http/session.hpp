// One connection's protocol without the I/O: received bytes in, reply bytes out, and what the
// connection must do next. Requests are answered in order, and each request's body is framed
// and skipped, so the next request is found exactly where it starts whatever the packet
// boundaries. The connection task feeds it; tests and the fuzzer drive it directly.
#pragma once

#include "http/chunked.hpp"
#include "http/router.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace http {

// Unread request bodies up to this size are skipped so the connection can be reused; a longer
// one closes it.
inline constexpr std::uint64_t maxDiscardedBody = 262144;
// The same for an OPTIONS "*" request, which the server answers itself.
inline constexpr std::uint64_t maxDiscardedAsteriskBody = 4096;

enum class Next {
    Read,        // send out[0, sendable), then call again once more input has arrived
    Continue,    // send out[0, sendable), then call again with the input not yet consumed
    Close,       // send out[0, sendable), then close
    LingerClose, // send out[0, sendable), half-close, keep discarding input a while, close
};

struct Progress {
    std::size_t consumed = 0; // input bytes used up: drop them before the next call
    std::size_t sendable = 0; // out[0, sendable) is final: send it and erase it from `out`
    Next next = Next::Read;
};

class Session {
  public:
    explicit Session(const Router& router) : router_(router) {}

    // `input` holds every received byte not yet consumed, oldest first; `inputEnded` says the
    // peer will send no more. Replies are appended to `out`. Bytes of `out` past `sendable`
    // belong to a reply that waits for its request's body and must be kept for the next call.
    // Handlers write through `writer`, the I/O thread's, reset for each request.
    Progress process(std::string_view input, bool inputEnded, std::string& out,
                     ResponseWriter& writer);

    // A request's body is being skipped: more of it is due.
    bool inBody() const { return skip_ != Skip::None; }

  private:
    enum class Skip { None, Length, Chunked };
    enum class Skipped { NeedMore, Done, TooLong, Broken };

    // Answers one request; returns false when the connection must close after the reply. The
    // router fills in the request's decoded path.
    bool respond(Request& request, std::string& out, Next& closeHow, ResponseWriter& w);
    Skipped skipBody(std::string_view input, std::size_t& consumed);
    // Makes the reply that waited for its body final; `closing` puts "Connection: close" in.
    void releaseHeld(std::string& out, bool closing);

    // A chunked body being skipped, and the reply that waits for its end: the last one in `out`.
    struct ChunkedSkip {
        ChunkedBody body;
        std::uint64_t limit = 0;          // most body bytes skipped
        std::size_t heldLength = 0;       // the held reply's size
        std::size_t heldConnectionAt = 0; // its server "Connection" field, from its start
        std::size_t heldConnectionLength = 0;
    };

    // Every idle connection keeps a Session: what only a chunked body needs lives apart.
    const Router& router_;
    std::size_t scanned_ = 0; // how far the pending head has been parsed
    Skip skip_ = Skip::None;
    std::uint64_t remaining_ = 0;          // body bytes left to skip, for Skip::Length
    std::unique_ptr<ChunkedSkip> chunked_; // for Skip::Chunked, and until its reply is released
};

} // namespace http
