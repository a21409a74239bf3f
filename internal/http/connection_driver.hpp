// One connection's protocol side: it feeds what the connection received to its Session and
// says what to do next. It never touches a socket, so the I/O front end (io/front_end.hpp),
// the fuzz target and the request-path benchmark drive it the same way.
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
// only kept, and answered once sent() reports the send done. What is kept is bounded: past
// keptInputBound, wantsInput() turns false and the front end stops receiving until the send is
// done, so a client that sends without reading meets TCP's push-back instead of our memory.
#pragma once

#include "http/request_parser.hpp"
#include "http/router.hpp"
#include "http/session.hpp"
#include "http/thread_scratch.hpp"

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace http {

// Then, the Session's word for what happens next: Receive (nothing to do until more input
// arrives or the send under way ends), Send (send all of startSend()'s bytes, then call sent()),
// Close (everything is sent: close now), LingerClose (everything is sent: half-close, drop input
// for a while, then close).

// The most received input a connection keeps while its output waits: one whole head at the
// limit plus one read's worth. A receive already under way when the bound is reached may add
// a little more before the front end has stopped it.
inline constexpr std::size_t keptInputBound = http::maxHeadBytes + ThreadScratch::readSize;

class ConnectionDriver {
  public:
    explicit ConnectionDriver(const Router& router) : session_(router) {}

    // `bytes` are read only during the call.
    Then received(std::string_view bytes, ThreadScratch& scratch);
    // The peer will send no more.
    Then ended(ThreadScratch& scratch);
    // Keeps `bytes` unanswered, for a loop whose turn has done its share of work: resume()
    // answers them.
    void hold(std::string_view bytes, ThreadScratch& scratch);
    Then resume(ThreadScratch& scratch);
    // After Then::Send: the bytes to send, which stay put until sent(). Several received()
    // calls may add to them first, so one send carries the replies to everything received.
    std::string_view startSend();
    // All of startSend()'s bytes have gone.
    Then sent(ThreadScratch& scratch);

    bool sending() const { return inFlight_; }
    // Replies wait to be sent and no send is under way: startSend() would give them.
    bool hasToSend() const { return !inFlight_ && sendable_ > 0; }
    // The peer has closed its side.
    bool peerEnded() const { return ended_; }
    // While sending(): the bytes startSend() gave, for a send that went out in parts.
    std::string_view sendingBytes() const { return {out_->data(), sendable_}; }
    // False while the input kept for later has reached keptInputBound: the front end should not
    // receive more until sent() has let the connection answer what it holds.
    bool wantsInput() const { return kept().size() < keptInputBound; }
    // The input kept for later: part of a request, or requests a send made wait.
    std::string_view kept() const;
    std::size_t keptSize() const { return kept().size(); }
    // The memory it holds for the connection: the input kept and the output not yet sent. Kept
    // input counts its bytes: room is made for a whole head once one passes 64 KiB, and only
    // what arrives is touched.
    std::size_t holding() const {
        return (pending_ ? pending_->size() : 0) + (out_ ? out_->capacity() : 0);
    }
    // In the middle of a request: part of a head kept, or a body being skipped.
    bool midRequest() const { return !kept().empty() || session_.inBody(); }

  private:
    Then answer(std::string_view input, ThreadScratch& scratch);
    void keep(std::string_view bytes, ThreadScratch& scratch);
    void keepUnconsumed(std::string_view input, ThreadScratch& scratch);
    void giveBackInput(ThreadScratch& scratch);
    void giveBackOutput(ThreadScratch& scratch);

    Session session_;
    // Received, not yet consumed: (*pending_)[pendingFrom_, end), a partial request, rarely
    // anything. Sized to what it keeps until that passes a large exchange; then it has room
    // for a whole head, lent by the thread when it has a spare, so a stream of large heads
    // reuses one buffer. Consumed bytes are skipped, not moved, until they are half of it:
    // answering a long pipeline out of it costs time in proportion to what is answered, not to
    // what is kept.
    LentBuffer pending_;
    std::uint32_t pendingFrom_ = 0;
    LentBuffer out_;             // lent by the thread while it holds bytes
    std::uint32_t sendable_ = 0; // out_[0, sendable_) is what startSend() gives
    Then after_ = Then::Receive; // what the Session wants once those bytes are sent
    bool inFlight_ = false;      // a send of out_[0, sendable_) is under way
    bool ended_ = false;         // the peer has closed its side
    bool unanswered_ = false;    // pending_ got bytes nobody has answered yet
};

// For drivers without a socket (the fuzz target, the request-path benchmark): completes every
// send at once by appending its bytes to `sink`, and returns the first other order.
Then sendInto(std::string& sink, ConnectionDriver& driver, Then then, ThreadScratch& scratch);

} // namespace http
