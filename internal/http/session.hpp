// One connection's protocol without the I/O: received bytes in, reply bytes out, and what the
// connection must do next. Requests are answered in order, and each request's body is framed
// and skipped, so the next request is found exactly where it starts whatever the packet
// boundaries. The connection driver feeds it; tests and the fuzzer drive it directly. It owns
// the parse position, the body being skipped and a reply waiting for that body to end.
#pragma once

#include "http/body_skipper.hpp"
#include "http/reply_scratch.hpp"
#include "http/reply_writer.hpp"
#include "http/request.hpp"
#include "http/router.hpp"
#include "http/serializer.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace http {

// What the connection does next: the Session's answer once its output is sent, and the
// connection driver's order to its I/O engine.
enum class Then : std::uint8_t {
    Receive,     // wait for more input
    Send,        // send the output first; from the Session: its output budget is spent, so call
                 // again with the input not yet consumed once the output has gone
    Close,       // close once the output has gone
    LingerClose, // once the output has gone, half-close, drop input a while, then close
};

struct Progress {
    std::size_t consumed = 0; // input bytes used up: drop them before the next call
    Then then = Then::Receive;
};

class Session {
  public:
    explicit Session(const Router& router) : router_(router) {}

    // `input` holds every received byte not yet consumed, oldest first; `inputEnded` says the
    // peer will send no more. Replies are appended to `out`, every byte of it final. Requests
    // are answered with the I/O thread's `scratch`.
    Progress process(std::string_view input, bool inputEnded, std::string& out,
                     ReplyScratch& scratch);

    // A request's body is being skipped: more of it is due.
    bool inBody() const { return skipper_.active(); }

  private:
    // Answers one request and says what follows its reply.
    Then answer(const Request& request, std::string& out, ReplyScratch& scratch);
    // Skips what `input` holds of the current body. Empty when the body has ended and the next
    // request may follow; otherwise what the connection does next.
    std::optional<Then> skipBody(std::string_view input, bool inputEnded, std::size_t& consumed,
                                 std::string& out, ReplyCache& cache);
    // Appends the reply that waited for its chunked body, saying "close" if `closing`.
    void releaseHeld(std::string& out, ReplyCache& cache, bool closing);

    // A reply to a request with a chunked body, kept as the handler wrote it: whether the
    // connection stays open is known only once the body has been skipped, so it is framed then.
    struct HeldReply {
        ReplyWriter reply;
        ReplyShape shape;
    };

    const Router& router_;
    std::size_t scanned_ = 0; // how far the pending head has been parsed
    BodySkipper skipper_;
    // Every idle connection keeps a Session: the rare held reply lives apart.
    std::unique_ptr<HeldReply> held_;
};

} // namespace http
