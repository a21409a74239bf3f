// What a backend is: the system calls of one event loop, and nothing else. Verbs go down from
// the front end (front_end.hpp), events come up through Events; a backend never sees a
// connection's driver or its place in its life, and the front end never reads a backend's
// fields. Each backend is a folder of its own beside this file.
//
// The verbs, all on the loop's thread except wake():
//   open()              makes what the loop needs from the system; an Error if it is refused
//   runTurn(deadline)   one wait, until something happens or `deadline` (at once if the backend
//                       has work of its own left, such as input it knows is waiting); reports
//                       what happened; an Error once the backend itself has failed
//   wake()              from any thread: the loop reports woken() soon
//   listen(listener)    takes the listening socket; accept(true) starts accepting from it
//   accept(on)          reports each connection accepted (or each failure) while on
//   start(s, accepted)  takes over an accepted socket; receiving is on. The client has most
//                       likely sent its first request already (on Linux the listener hands over
//                       a connection once its first bytes are in, or after a second of
//                       silence): a backend reads what has arrived at once
//   receive(s, on)      reports what arrives while on; reports under way may still come after
//   send(s, bytes)      sends from the start of `bytes`, which stay put until sent(s, n)
//                       reports how many went (perhaps fewer: the front end sends the rest)
//   readNow(s, area)    reads what has arrived, without waiting: bytes, 0 at the end of the
//                       stream, -1 when nothing is there or the read failed
//   shutdownWrite(s)    sends the end of the stream
//   probe(s)            asks the kernel whether the peer is still there, for a backend whose
//                       receive may miss it (probesPeers); the others answer Present
//   close(s)            closes; released(s) once no request in the system names the socket
//   reset(s)            the same, dropping what the kernel has not sent: the peer sees a reset
//   tearDown()          once every loop has stopped: what the loop holds goes
//   abandon(s)          after tearDown(): closes the socket if close(s) never did
//   drop(accepted)      closes an accepted socket nobody wants
#pragma once

#include "http/io/engine.hpp"
#include "http/io/listener.hpp"
#include "platform/result.hpp"

#include <chrono>
#include <concepts>
#include <cstddef>
#include <span>
#include <string_view>
#include <system_error>

namespace http::io {

using SteadyClock = std::chrono::steady_clock;
using Deadline = SteadyClock::time_point;
inline constexpr Deadline noDeadline = Deadline::max();

// What the kernel says of a connection's peer.
enum class Peer {
    Present,
    Finished, // it sent the end of its stream, which a receive may not have reported yet
    Gone,     // it reset the connection: nobody can read a reply
};

// What a backend reports, one way up; the front end's loop is the one implementation. Every
// event is reported on the loop's thread, from inside a verb or from runTurn().
template <class B> class Events {
  public:
    using Socket = typename B::Socket;
    using Accepted = typename B::Accepted;

    virtual void received(Socket& s, std::string_view bytes) = 0; // read during the call only
    virtual void ended(Socket& s) = 0;                            // the peer sends no more
    virtual void failed(Socket& s) = 0; // reset, or a call failed: nobody to answer
    virtual void sent(Socket& s, std::size_t n) = 0;
    virtual void released(Socket& s) = 0;
    virtual void accepted(Accepted&& a) = 0;
    virtual void acceptFailed(const std::error_code& ec) = 0; // in the system's category
    virtual void woken() = 0;
    // For a backend whose accepted socket must belong to its loop from the start (Asio): the
    // backend of the loop that will serve the next accepted connection.
    virtual B& acceptTarget() = 0;

  protected:
    ~Events() = default;
};

template <class B>
concept Backend = requires(B b, typename B::Socket& s, typename B::Accepted a,
                           std::string_view bytes, Deadline d, Listener& l, std::span<char> area) {
    { B::kind } -> std::convertible_to<EngineKind>;
    { B::probesPeers } -> std::convertible_to<bool>;
    { b.ready() } -> std::same_as<bool>; // false if the system refused what construction needs
    { b.open() } -> std::same_as<platform::Error>;
    { b.runTurn(d) } -> std::same_as<platform::Error>;
    {b.wake()};
    { b.listen(l) } -> std::same_as<platform::Error>;
    {b.accept(true)};
    {b.start(s, std::move(a))};
    {b.receive(s, true)};
    {b.send(s, bytes)};
    { b.readNow(s, area) } -> std::same_as<std::ptrdiff_t>;
    {b.shutdownWrite(s)};
    { b.probe(s) } -> std::same_as<Peer>;
    {b.close(s)};
    {b.reset(s)};
    {b.tearDown()};
    {b.abandon(s)};
    {B::drop(std::move(a))};
};

} // namespace http::io
