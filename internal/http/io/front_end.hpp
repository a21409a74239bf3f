// The engine above every backend, written once: the loop group (one event loop per I/O thread,
// the first on the thread that calls serve()), accepting with the accept policy and handing
// each accepted socket to the next loop in turn, the open-connection list, one connection's
// life (its ConnectionDriver's orders, a lingering close, input held back while output waits)
// and stopping. A backend moves the bytes: one per loop, made and used on its thread only.
//
// A backend B provides:
//   B::Connection      its own state in each connection's record (a socket, flags, buffers)
//   B::Accepted        what an accept yields and a hand-off carries to another loop, and
//   B::discard(a)      closes one that is not wanted
//   B::kind            its EngineKind
//   B(Loop<B>& loop)   made on the thread that serves; ready() false if the system refused
//                      what it needs
//   open()             an Error, empty unless it failed; on the loop's thread, first of all
//   run()              turns until loop.stopping(): calls loop.turnEnded(), waits (not at all
//                      while loop.hasQueued()), delivers what happened (and may call
//                      loop.sendQueued() between events); the Error that ended it, if any
//   tearDown()         once every loop has stopped: closes what the system still holds
//   wake()             from any thread, at any time: the loop calls loop.woken() soon
//   listen(listener)   the first loop: accepts until told to stop, at most acceptBudget before
//                      serving its connections again (acceptShare), reporting each outcome to
//                      loop.accepted(B::Accepted&&) or loop.acceptFailed(ec), which says how
//                      to go on: at once, after AcceptDecider::pause, or never
//   start(c, Accepted) takes over an accepted socket and receives on it
//   send(c, bytes)     sends all of `bytes` (they stay put until then), then loop.sent(c)
//   holdInput(c)       receives nothing more until resumeInput(c)
//   linger(c)          half-closes, drops input until the peer closes or lingerTime has
//                      passed, then loop.lingerEnded(c)
//   close(c)           closes; loop.released(c) once nothing in the system names it
// and reports on each connection: loop.received(c, bytes), loop.ended(c) (the peer will send
// no more), loop.failed(c) (reset or failed: nobody to answer), loop.sent(c). A backend may
// go on using a connection after reporting on it: the loop frees released connections only
// at the end of the turn.
#pragma once

#include "http/io/accept_decider.hpp"
#include "http/io/connection_driver.hpp"
#include "http/io/engine.hpp"
#include "http/io/listener.hpp"
#include "http/io/thread_scratch.hpp"
#include "platform/result.hpp"

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace http::io {

// Accepted in one go before a loop serves its connections again.
inline constexpr int acceptBudget = 64;

// For a backend told each turn whether connections wait (a level-triggered listener): how many
// a turn that handled `events` events accepts. One when the turn is short, as when clients come
// one at a time, which spares the accept that finds the queue empty; a quarter of the events
// otherwise, so that accepting keeps pace with a loop busy serving. The rest wait a turn.
constexpr int acceptShare(int events) { return std::clamp(events / 4, 1, acceptBudget); }

// Where a connection is in its life; what its receive and send are doing is the backend's.
enum class Phase : std::uint8_t {
    Open,      // its driver's orders are carried out
    Lingering, // half-closed after its last reply: input is dropped until it ends
    Closing,   // closed or closing: events for it are ignored until it is released
};

template <class Backend> class Loop;
template <class Backend> class FrontEnd;

// One connection's record. Aligned so that a backend may tag a pointer to it in its low bits.
template <class Backend> struct alignas(16) Conn {
    explicit Conn(const Router& router) : driver(router) {}

    ConnectionDriver driver;
    Conn* prev = nullptr; // every open connection of the loop, to free them at the end
    Conn* next = nullptr;
    Phase phase = Phase::Open;
    bool queued = false;   // its send starts at the end of this turn
    bool released = false; // freed at the end of this turn
    typename Backend::Connection io;
};

template <class Backend> class Loop {
  public:
    using Connection = Conn<Backend>;

    Loop(FrontEnd<Backend>& group, bool accepts)
        : group_(group), accepts_(accepts), backend_(std::make_unique<Backend>(*this)) {
        toSend_.reserve(1024);
    }
    Loop(const Loop&) = delete;
    Loop& operator=(const Loop&) = delete;

    bool ready() const { return backend_->ready(); }

    // The loop's thread: opens the backend and runs it until the group stops.
    platform::Error run() {
        platform::Error err = backend_->open();
        if (!err) {
            if (accepts_) backend_->listen(group_.listener());
            err = backend_->run();
        }
        group_.stop();
        return err;
    }

    // Once every loop has returned from run().
    void tearDown() {
        backend_->tearDown();
        freeReleased();
        while (open_)
            free(*open_);
        const std::lock_guard lock(handedLock_);
        for (auto& accepted : handed_)
            Backend::discard(std::move(accepted));
        handed_.clear();
    }

    // From any thread: the connection is this loop's from now on.
    void post(typename Backend::Accepted accepted) {
        {
            const std::lock_guard lock(handedLock_);
            handed_.push_back(std::move(accepted));
        }
        wake();
    }

    void wake() { backend_->wake(); }

    // What a backend reads and asks.
    bool stopping() const { return group_.stopping(); }
    ThreadScratch& scratch() { return scratch_; }
    const Router& router() const { return group_.router(); }
    // The loop whose context the next accepted socket belongs to (for backends that must make
    // the socket before the accept).
    Backend& nextTarget() { return group_.peekNext().backend(); }
    Backend& backend() { return *backend_; }
    Connection* connections() { return open_; }
    bool hasQueued() const { return !toSend_.empty(); }

    // Events the backend reports.
    AfterAcceptFailure accepted(typename Backend::Accepted&& accepted) {
        if (const std::error_code fault = group_.acceptFault()) {
            const AfterAcceptFailure after = acceptFailed(fault);
            Backend::discard(std::move(accepted)); // decided first: its client learns later
            return after;
        }
        group_.accepts().accepted();
        Loop& target = group_.takeNext();
        if (&target == this) {
            start(std::move(accepted));
        } else {
            target.post(std::move(accepted));
        }
        return AfterAcceptFailure::Retry;
    }

    AfterAcceptFailure acceptFailed(const std::error_code& ec) {
        const AfterAcceptFailure after = group_.accepts().failed(ec);
        if (after == AfterAcceptFailure::Stop) group_.stop();
        return after;
    }

    void woken() {
        {
            const std::lock_guard lock(handedLock_);
            taking_.swap(handed_);
        }
        for (auto& accepted : taking_)
            start(std::move(accepted));
        taking_.clear();
    }

    void received(Connection& c, std::string_view bytes) {
        if (c.phase != Phase::Open) return; // nobody reads what a closing client sends
        act(c, c.driver.received(bytes, scratch_));
        // Enough is kept until the replies have gone: TCP holds back the rest.
        if (c.phase == Phase::Open && !c.driver.wantsInput()) backend_->holdInput(c);
    }

    void ended(Connection& c) {
        if (c.phase == Phase::Lingering) return lingerEnded(c); // nothing left to wait for
        if (c.phase == Phase::Open) act(c, c.driver.ended(scratch_));
    }

    void failed(Connection& c) {
        if (c.phase == Phase::Lingering) return lingerEnded(c);
        if (c.phase == Phase::Open) close(c);
    }

    void sent(Connection& c) {
        if (c.phase != Phase::Open) return;
        act(c, c.driver.sent(scratch_));
        if (c.phase == Phase::Open && c.driver.wantsInput()) backend_->resumeInput(c);
    }

    void lingerEnded(Connection& c) {
        if (c.phase == Phase::Lingering) close(c);
    }

    // Nothing in the system names the connection any more.
    void released(Connection& c) {
        if (c.released) return;
        c.released = true;
        toFree_.push_back(&c);
    }

    // Replies to everything this turn received leave in one send per connection. A send that
    // completes at once may queue the connection's next one (a long pipeline): that one waits
    // for the next turn, so that the other connections are served in between. Connections
    // released during the turn are freed here, and only here.
    void turnEnded() {
        sendQueued();
        freeReleased();
    }

    // The queued replies leave now (a backend may send a connection's replies as soon as its
    // event is handled, while its socket is still in the cache); nothing is freed.
    void sendQueued() {
        sending_.swap(toSend_);
        for (Connection* c : sending_) {
            c->queued = false;
            if (c->phase == Phase::Open) backend_->send(*c, c->driver.startSend());
        }
        sending_.clear();
    }

  private:
    void start(typename Backend::Accepted&& accepted) {
        auto* c = new Connection(router());
        c->next = open_;
        if (open_) open_->prev = c;
        open_ = c;
        backend_->start(*c, std::move(accepted));
    }

    void act(Connection& c, Then then) {
        switch (then) {
        case Then::Receive:
            return;
        case Then::Send:
            // Queued once per turn: replies to further input of this turn join the same send.
            if (c.driver.sending() || c.queued) return;
            c.queued = true;
            toSend_.push_back(&c);
            return;
        case Then::Close:
            return close(c);
        case Then::LingerClose:
            c.phase = Phase::Lingering;
            return backend_->linger(c);
        }
    }

    void close(Connection& c) {
        c.phase = Phase::Closing;
        backend_->close(c);
    }

    void freeReleased() {
        for (Connection* c : toFree_)
            free(*c);
        toFree_.clear();
    }

    void free(Connection& c) {
        if (c.prev) c.prev->next = c.next;
        if (c.next) c.next->prev = c.prev;
        if (open_ == &c) open_ = c.next;
        if (c.queued) std::erase(toSend_, &c);
        delete &c;
    }

    FrontEnd<Backend>& group_;
    const bool accepts_;
    std::unique_ptr<Backend> backend_;
    ThreadScratch scratch_;
    Connection* open_ = nullptr;
    std::vector<Connection*> toSend_; // connections whose replies leave at the end of this turn
    std::vector<Connection*> sending_;
    std::vector<Connection*> toFree_; // released this turn
    std::mutex handedLock_;
    std::vector<typename Backend::Accepted> handed_; // accepted sockets posted by the first loop
    std::vector<typename Backend::Accepted> taking_;
};

template <class Backend> class FrontEnd final : public Engine {
  public:
    explicit FrontEnd(const EngineSetup& setup) : setup_(setup) {
        for (unsigned i = 0; i < std::max(setup.threads, 1u); ++i)
            loops_.push_back(std::make_unique<Loop<Backend>>(*this, i == 0));
    }

    bool ready() const {
        for (const auto& loop : loops_)
            if (!loop->ready()) return false;
        return true;
    }

    EngineKind kind() const override { return Backend::kind; }

    platform::Error serve(Listener listener, AcceptDecider& accepts) override {
        listener_ = std::move(listener);
        accepts_ = &accepts;
        std::vector<platform::Error> failures(loops_.size());
        std::vector<std::thread> threads;
        for (std::size_t i = 1; i < loops_.size(); ++i)
            threads.emplace_back([this, i, &failures] { failures[i] = loops_[i]->run(); });
        failures[0] = loops_[0]->run();
        stop();
        for (auto& thread : threads)
            thread.join();
        for (auto& loop : loops_)
            loop->tearDown();
        listener_ = Listener();
        for (platform::Error& failure : failures)
            if (failure) return std::move(failure);
        return {};
    }

    void stop() override {
        stopping_.store(true, std::memory_order_release);
        for (auto& loop : loops_)
            loop->wake();
    }

    bool stopping() const { return stopping_.load(std::memory_order_acquire); }
    const Router& router() const { return setup_.router; }
    Listener& listener() { return listener_; }
    AcceptDecider& accepts() { return *accepts_; }
    std::error_code acceptFault() const {
        return setup_.acceptFault ? setup_.acceptFault() : std::error_code();
    }
    // The loop that takes the next accepted socket; takeNext() moves on to the one after it.
    Loop<Backend>& peekNext() { return *loops_[next_]; }
    Loop<Backend>& takeNext() {
        Loop<Backend>& loop = *loops_[next_];
        next_ = (next_ + 1) % loops_.size();
        return loop;
    }

  private:
    EngineSetup setup_;
    std::vector<std::unique_ptr<Loop<Backend>>> loops_;
    std::atomic<bool> stopping_{false};
    Listener listener_;
    AcceptDecider* accepts_ = nullptr;
    std::size_t next_ = 0;
};

} // namespace http::io
