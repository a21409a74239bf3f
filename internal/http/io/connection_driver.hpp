// One connection's life, written once above the I/O engines: it feeds what the engine received
// to the connection's Session and tells the engine what to do next. It never touches a socket,
// so every engine, the fuzz target and the request-path benchmark drive it the same way.
//
//                  received / ended
//      +---------+ ---------------> answer ---- nothing to send ----> (Receive)
//      | Receive |                    |
//      +---------+ <-- sent, idle --- +-- bytes to send ------------> (Send)
//           ^                         |                                  | startSend ... sent
//           |                         +-- Close or LingerClose, after ---+
//           +---- sent: answer what arrived meanwhile, or the rest of a long pipeline
//
// While a send is under way its bytes stay where they are: input that arrives meanwhile is
// only kept, and answered once sent() reports the send done.
#pragma once

#include "http/io/thread_scratch.hpp"
#include "http/router.hpp"
#include "http/session.hpp"

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace http::io {

// What the engine does next for the connection.
enum class Then : std::uint8_t {
    Receive,     // nothing to do until more input arrives (or the send under way ends)
    Send,        // output is ready: send all of startSend()'s bytes, then call sent()
    Close,       // everything is sent: close now
    LingerClose, // everything is sent: half-close, drop input for a while, then close
};

class ConnectionDriver {
  public:
    explicit ConnectionDriver(const Router& router) : session_(router) {}

    // `bytes` are read only during the call.
    Then received(std::string_view bytes, ThreadScratch& scratch);
    // The peer will send no more.
    Then ended(ThreadScratch& scratch);
    // After Then::Send: the bytes to send, which stay put until sent(). Several received()
    // calls may add to them first, so one send carries the replies to everything received.
    std::string_view startSend();
    // All of startSend()'s bytes have gone.
    Then sent(ThreadScratch& scratch);

    bool sending() const { return inFlight_; }

  private:
    Then answer(std::string_view input, ThreadScratch& scratch);
    void keepUnconsumed(std::string_view input);
    void giveBackOutput(ThreadScratch& scratch);

    Session session_;
    // Received, not yet consumed: a partial request, rarely anything. Not taken from the pool,
    // as it may grow to the longest head allowed.
    std::unique_ptr<std::string> pending_;
    OutputBuffer out_;                 // lent by the thread while it holds bytes
    std::uint32_t sendable_ = 0;       // out_[0, sendable_) is final
    Next after_ = Next::Read;          // what the Session wants once those bytes are sent
    bool inFlight_ = false;            // a send of out_[0, sendable_) is under way
    bool ended_ = false;               // the peer has closed its side
    bool arrivedWhileSending_ = false; // pending_ got bytes nobody has answered yet
};

// For drivers without a socket (the fuzz target, the request-path benchmark): completes every
// send at once by appending its bytes to `sink`, and returns the first other order.
Then sendInto(std::string& sink, ConnectionDriver& driver, Then then, ThreadScratch& scratch);

} // namespace http::io
