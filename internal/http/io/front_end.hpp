// The engine above every backend, written once. The loop group: one event loop per I/O thread,
// the first on the thread that calls serve(), which accepts and hands each connection to the
// next loop in turn. Each loop owns every mechanism that is not a system call: a connection's
// whole life (State), the one rule for whether it receives now (wantsReceive), the read budget
// and the work carried to the next turn, the partial-send offset, the drain before a close, one
// set of deadlines (lingering closes, the accept pause, the peer probe, giving back what large
// exchanges grew), what connections hold against the memory budget, the reaction to accept
// failures, and freeing a connection once its backend has released it. A backend (backend.hpp)
// only makes the system calls, one per loop, made and used on its loop's thread.
//
// The send policy, for every backend: a connection's replies start to leave as soon as the
// event that made them has been handled; input that arrives while they are being sent is kept
// and answered once they have gone. The next part of a long pipeline waits for the next turn,
// so that the loop's other connections are served in between.
#pragma once

#include "http/connection_driver.hpp"
#include "http/io/accept_decider.hpp"
#include "http/io/backend.hpp"
#include "http/io/engine.hpp"
#include "http/io/listener.hpp"
#include "http/thread_scratch.hpp"
#include "platform/result.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace http::io {

// Accepted in one turn at most.
inline constexpr int acceptBudget = 64;

// How many connections a turn accepts, after a turn that handled `events` events. One when
// turns are short, as when clients come one at a time, which spares the accept that finds the
// queue empty; a quarter of the events otherwise, so that accepting keeps pace with a loop busy
// serving. A busy turn, one that spends its read or work budget, lasts milliseconds however few
// its events, and clients queue meanwhile: it accepts all the budget allows, so that a new
// client does not wait in the listen queue for turn after turn. The rest wait a turn.
constexpr int acceptShare(int events, bool busy) {
    return busy ? acceptBudget : std::clamp(events / 4, 1, acceptBudget);
}

// What one connection may read in one turn before the loop turns to the others, and what all
// of a loop's connections may read in one turn: a few milliseconds of work at most.
inline constexpr std::size_t readBudget = 16 * ThreadScratch::readSize;
inline constexpr std::size_t turnReadBudget = 4 * readBudget;

// Reply bytes a turn makes before the loop leaves the rest of what it received for the next
// turn, so that no burst of large replies holds the loop's other connections. A request of a
// few KiB is answered all the same: its reply is a few KiB at most (a 301 escapes its path
// into no more than six times its size), and a fresh client's GET never waits behind the
// large ones.
inline constexpr std::size_t turnWorkBudget = 4 * 1024 * 1024;
inline constexpr std::size_t smallRequest = 4 * 1024;
// While requests wait for a turn's work budget, a loop reads no further into requests past
// smallRequest that have not arrived whole: it could not answer them for turns either, and a
// flood of large heads would otherwise be read long before its turn, every page of it touched
// and held meanwhile. Their bytes wait in the kernel, TCP holds back the rest, and reading goes
// on, in order, once the waiting work is done; small requests are read as ever.

// Past this share of the memory budget, connections that hold at least bigHolder bytes are
// read no further until the total is back under it.
inline constexpr std::uint64_t highWaterPercent = 75;
inline constexpr std::uint32_t bigHolder = 64 * 1024;

// Reads of what a client sent after its last request, dropped before a close: a close with
// unread input resets the connection, and the client may then lose the reply.
inline constexpr int drainReads = 16;

// For a backend that may miss a peer's reset (Backend::probesPeers): its connections are looked
// at in slices, one slice a tick, so that no tick's work grows with the number of connections;
// each connection is looked at once a second, or once every connections / 1,024 seconds when
// there are more than 1,024 (15 s for 15,000). Two ticks a second keep the wake-ups of an idle
// loop few.
inline constexpr std::chrono::seconds probeLap{1};
inline constexpr std::chrono::milliseconds probeTick{500};
inline constexpr int probeSlice = 512;
inline constexpr int probesPerTick = 8;

// How long the thread's buffers that large exchanges grew are kept after the last of them.
inline constexpr std::chrono::seconds trimAfter{1};

enum class State : std::uint8_t {
    Open,      // its driver's orders are carried out
    Lingering, // half-closed after its last reply: input is dropped until it ends
    Closing,   // closed: events for it are ignored until the backend releases it
    Released,  // freed at the end of the turn
};

// Opened once, by the accepting loop when it listens; the other loops wait for it before their
// first turn. A mutex and a condition variable rather than std::latch: MinGW-w64's libstdc++ 12
// has no futex-like call to build C++20's atomic waits on, and the fallback it uses instead can
// miss a count_down() that lands between a waiter's last look at the count and its sleep. The
// loop then slept for good, and every connection handed to it went unanswered (under Wine, about
// one start in twenty).
class Gate {
  public:
    void open() {
        {
            const std::lock_guard lock(mutex_);
            open_ = true;
        }
        opened_.notify_all();
    }
    void wait() {
        std::unique_lock lock(mutex_);
        opened_.wait(lock, [this] { return open_; });
    }

  private:
    std::mutex mutex_;
    std::condition_variable opened_;
    bool open_ = false;
};

template <Backend B> class Loop;
template <Backend B> class FrontEnd;

// One connection's record: the backend's part first, which is all the backend sees of it.
// Aligned so that a backend may tag a pointer to it in its low bits.
template <Backend B> struct alignas(16) Connection : B::Socket {
    explicit Connection(const Router& router) : driver(router) {}

    ConnectionDriver driver;
    Connection* prev = nullptr; // the loop's list of connections, or of lingering ones
    Connection* next = nullptr;
    Deadline lingerEnds{};
    std::uint32_t sendOffset = 0; // of the bytes being sent, how many have gone
    std::uint32_t held = 0;       // what its driver holds, as counted in the group's total
    std::uint32_t readTurn = 0;   // the turn in which readInTurn was counted
    std::uint32_t readInTurn = 0;
    std::uint16_t quiet = 0; // looks since bytes last arrived
    State state = State::Open;
    bool receiving = false; // what the loop last asked of the backend
    bool carried = false;   // on the list of work for the next turn
    bool deferred = false;  // on the list of large requests read no further for now
};

// A doubly linked list through the records' own links: adding and removing cost nothing.
template <class C> class ConnectionList {
  public:
    C* front() const { return head_; }
    void pushBack(C& c) {
        c.prev = tail_;
        c.next = nullptr;
        (tail_ ? tail_->next : head_) = &c;
        tail_ = &c;
    }
    void remove(C& c) {
        (c.prev ? c.prev->next : head_) = c.next;
        (c.next ? c.next->prev : tail_) = c.prev;
        c.prev = c.next = nullptr;
    }

  private:
    C* head_ = nullptr;
    C* tail_ = nullptr;
};

template <Backend B> class Loop final : public Events<B> {
  public:
    using Conn = Connection<B>;
    using Socket = typename B::Socket;
    using Accepted = typename B::Accepted;

    Loop(FrontEnd<B>& group, bool accepts)
        : group_(group), accepts_(accepts),
          backend_(std::make_unique<B>(*this, std::span<char>(scratch_->readArea))) {
        carried_.reserve(1024);
        scratch_->keepSpares(group.spareBytesPerLoop());
    }
    Loop(const Loop&) = delete;
    Loop& operator=(const Loop&) = delete;

    bool ready() const { return backend_->ready(); }
    B& backend() { return *backend_; }

    // The loop's thread: opens the backend and runs turns until the group stops. The other
    // loops run their first turn only once the accepting loop is listening (`listening`): what
    // a backend does in it (filling its buffers, say) then neither slows the making of the
    // threads still to come nor keeps the first connection waiting.
    platform::Error run(Gate& listening) {
        platform::Error err = backend_->open();
        if (!accepts_) {
            listening.wait();
        } else {
            if (!err) {
                err = backend_->listen(group_.listener());
                accepting_ = true;
                backend_->accept(true);
            }
            listening.open();
        }
        if constexpr (B::probesPeers) nextProbe_ = group_.now() + probeTick;
        while (!err && !group_.stopping()) {
            beginTurn();
            err = backend_->runTurn(deadline());
            endTurn();
        }
        group_.stop();
        return err;
    }

    // Once every loop has returned from run().
    void tearDown() {
        backend_->tearDown();
        for (ConnectionList<Conn>* list : {&connections_, &lingering_}) {
            while (Conn* c = list->front()) {
                if (c->state != State::Closing && c->state != State::Released)
                    backend_->abandon(*c);
                list->remove(*c);
                delete c;
            }
        }
        const std::lock_guard lock(handedLock_);
        for (auto& accepted : handed_)
            B::drop(std::move(accepted));
        handed_.clear();
    }

    // From any thread: the connection is this loop's from now on.
    void post(Accepted accepted) {
        {
            const std::lock_guard lock(handedLock_);
            handed_.push_back(std::move(accepted));
            handedWaiting_.store(true, std::memory_order_relaxed);
        }
        wake();
    }

    void wake() { backend_->wake(); }
    std::int64_t published() const { return published_.load(std::memory_order_relaxed); }

    // Events the backend reports.
    void received(Socket& s, std::string_view bytes) override {
        Conn& c = record(s);
        ++events_;
        if (c.state != State::Open && c.state != State::Lingering) return;
        c.quiet = 0;
        if (c.readTurn != turn_) {
            c.readTurn = turn_;
            c.readInTurn = 0;
        }
        c.readInTurn += static_cast<std::uint32_t>(std::min(bytes.size(), readBudget));
        readThisTurn_ += bytes.size();
        // Nobody reads what a lingering client sends.
        if (c.state == State::Open && scratch_->made >= turnWorkBudget &&
            c.driver.keptSize() + bytes.size() > smallRequest) {
            c.driver.hold(bytes, *scratch_); // answered next turn
            carry(c);
            workWaits_ = true;
        } else if (c.state == State::Open) {
            act(c, c.driver.received(bytes, *scratch_));
        }
        account(c);
        steer(c);
        takeHanded();
    }

    void ended(Socket& s) override {
        Conn& c = record(s);
        ++events_;
        if (c.state == State::Lingering) return close(c, false); // nothing left to wait for
        if (c.state != State::Open) return;
        act(c, c.driver.ended(*scratch_));
        account(c);
        steer(c);
    }

    void failed(Socket& s) override {
        Conn& c = record(s);
        ++events_;
        if (c.state == State::Open || c.state == State::Lingering) close(c, false);
    }

    void sent(Socket& s, std::size_t n) override {
        Conn& c = record(s);
        ++events_;
        if (c.state != State::Open) return;
        c.sendOffset += static_cast<std::uint32_t>(n);
        const std::string_view bytes = c.driver.sendingBytes();
        if (c.sendOffset < bytes.size()) return backend_->send(c, bytes.substr(c.sendOffset));
        c.sendOffset = 0;
        const Then then = c.driver.sent(*scratch_);
        if (then == Then::Send) {
            carry(c); // the next part of a long pipeline, or what arrived meanwhile: next turn
        } else {
            act(c, then);
        }
        account(c);
        steer(c);
    }

    void released(Socket& s) override {
        Conn& c = record(s);
        if (c.state == State::Released) return;
        c.state = State::Released;
        toFree_.push_back(&c);
    }

    void accepted(Accepted&& accepted) override {
        if (const std::error_code fault = group_.acceptFault()) {
            acceptFailed(fault);
            B::drop(std::move(accepted)); // decided first: its client learns later
            return;
        }
        group_.accepts().accepted();
        Loop& target = group_.takeNext();
        if (&target == this) {
            start(std::move(accepted));
        } else {
            target.post(std::move(accepted));
        }
        if (++acceptedInTurn_ >= acceptShare(std::max(events_, eventsBefore_), busy()) &&
            accepting_) {
            accepting_ = false; // on again next turn
            backend_->accept(false);
        }
    }

    void acceptFailed(const std::error_code& ec) override {
        switch (group_.accepts().failed(ec)) {
        case AfterAcceptFailure::Retry:
            return;
        case AfterAcceptFailure::RetryAfterPause:
            pauseEnds_ = group_.now() + AcceptDecider::pause;
            break;
        case AfterAcceptFailure::Stop:
            group_.stop();
            break;
        }
        accepting_ = false;
        backend_->accept(false);
    }

    void woken() override {
        if (takingHanded_) return; // further up the stack
        handedWaiting_.store(false, std::memory_order_relaxed);
        {
            const std::lock_guard lock(handedLock_);
            taking_.swap(handed_);
        }
        takingHanded_ = true;
        for (auto& accepted : taking_)
            start(std::move(accepted));
        takingHanded_ = false;
        taking_.clear();
    }

    B& acceptTarget() override { return group_.peekNext().backend(); }

  private:
    static Conn& record(Socket& s) { return static_cast<Conn&>(s); }

    // Connections handed over by the accepting loop are taken in between one connection's work
    // and the next, not only when the backend reports the wake: a new client's request, read as
    // its connection starts, is then answered after one large reply at most, not after a whole
    // turn of them.
    void takeHanded() {
        if (handedWaiting_.load(std::memory_order_relaxed)) woken();
    }

    void start(Accepted&& accepted) {
        auto* c = new Conn(group_.router());
        connections_.pushBack(*c);
        c->receiving = true;
        backend_->start(*c, std::move(accepted));
    }

    // The one rule for receiving: an open connection receives until it holds all the input it
    // may keep while its replies wait (TCP holds back the rest), until the peer has ended, or
    // until its read budget for the turn is spent; a lingering one receives, to drop what comes.
    // Past the memory budget's high-water mark, one that holds a lot is read no further.
    bool wantsReceive(const Conn& c) const {
        const bool budgetLeft =
            readThisTurn_ < turnReadBudget && (c.readTurn != turn_ || c.readInTurn < readBudget);
        if (c.state == State::Lingering) return budgetLeft;
        return c.state == State::Open && budgetLeft && !c.driver.peerEnded() &&
               c.driver.wantsInput() && !(overHighWater_ && c.held >= bigHolder) && !deferredNow(c);
    }

    // A large request is read no further while work waits (see smallRequest).
    bool deferredNow(const Conn& c) const {
        return workWaits_ && c.driver.keptSize() > smallRequest;
    }

    // Tells the backend when the rule's answer has changed; a spent budget is renewed next turn.
    void steer(Conn& c) {
        const bool want = wantsReceive(c);
        const bool budgetSpent =
            readThisTurn_ >= turnReadBudget || (c.readTurn == turn_ && c.readInTurn >= readBudget);
        if (!want && budgetSpent && (c.state == State::Open || c.state == State::Lingering))
            carry(c);
        if (!want && !c.deferred && c.state == State::Open && deferredNow(c)) {
            c.deferred = true;
            deferred_.push_back(&c);
        }
        if (want == c.receiving) return;
        c.receiving = want;
        backend_->receive(c, want);
    }

    void act(Conn& c, Then then) {
        switch (then) {
        case Then::Receive:
            return;
        case Then::Send:
            return startSend(c);
        case Then::Close:
            return close(c);
        case Then::LingerClose:
            return linger(c);
        }
    }

    void startSend(Conn& c) {
        c.sendOffset = 0;
        backend_->send(c, c.driver.startSend());
    }

    // Half-closes now, then drops what the client still sends until it closes too or
    // lingerTime has passed.
    void linger(Conn& c) {
        if (c.driver.peerEnded()) return close(c); // nothing to wait for
        c.state = State::Lingering;
        c.lingerEnds = group_.now() + lingerTime;
        unlink(c);
        lingering_.pushBack(c); // in deadline order, as every linger lasts as long
        backend_->shutdownWrite(c);
    }

    // Input that has arrived is dropped first, unless the peer has gone or ended.
    void close(Conn& c, bool drain = true) {
        if (c.state == State::Closing || c.state == State::Released) return;
        if (c.state == State::Lingering) {
            lingering_.remove(c);
            connections_.pushBack(c);
        }
        for (int i = 0; drain && !c.driver.peerEnded() && i < drainReads; ++i)
            if (backend_->readNow(c, scratch_->discardArea) <= 0) break;
        c.state = State::Closing;
        c.receiving = false;
        backend_->close(c);
    }

    void carry(Conn& c) {
        if (c.carried) return;
        c.carried = true;
        carried_.push_back(&c);
    }

    // Deadlines first, then the work carried from the last turn: renewed read budgets and the
    // next parts of long pipelines.
    void beginTurn() {
        ++turn_;
        if (pauseEnds_ != noDeadline || lingering_.front() || B::probesPeers ||
            trimAt_ != noDeadline) {
            const Deadline now = group_.now();
            if (trimAt_ <= now) trimIfQuiet(now);
            while (Conn* c = lingering_.front()) {
                if (c->lingerEnds > now) break;
                close(*c);
            }
            if (pauseEnds_ <= now) pauseEnds_ = noDeadline;
            if (B::probesPeers && nextProbe_ <= now) probePeers(now);
        }
        if (accepts_ && !accepting_ && pauseEnds_ == noDeadline && !group_.stopping()) {
            accepting_ = true;
            backend_->accept(true);
        }
        acceptedInTurn_ = 0;
        readThisTurn_ = 0;
        scratch_->made = 0;
        workWaits_ = false;
        resuming_.swap(carried_);
        for (std::size_t i = 0; i < resuming_.size(); ++i) {
            Conn* c = resuming_[i];
            if (c->state == State::Open && scratch_->made >= turnWorkBudget) {
                // This turn's share of work is done: the rest wait their turn, in order, ahead
                // of what this turn carries.
                carried_.insert(carried_.begin(), resuming_.begin() + std::ptrdiff_t(i),
                                resuming_.end());
                workWaits_ = true;
                break;
            }
            c->carried = false;
            if (c->state == State::Open && c->driver.hasToSend()) startSend(*c);
            if (c->state == State::Open) act(*c, c->driver.resume(*scratch_));
            account(*c);
            steer(*c);
            takeHanded();
        }
        resuming_.clear();
        if (!workWaits_) readDeferred();
    }

    // The large requests read no further while work waited, in the order they were put off.
    void readDeferred() {
        resuming_.swap(deferred_);
        for (Conn* c : resuming_) {
            c->deferred = false;
            steer(*c);
        }
        resuming_.clear();
    }

    // No wait at all while work is carried to the next turn.
    Deadline deadline() const {
        if (!carried_.empty()) return Deadline{};
        Deadline earliest = std::min({pauseEnds_, nextProbe_, trimAt_});
        if (const Conn* c = lingering_.front()) earliest = std::min(earliest, c->lingerEnds);
        return earliest;
    }

    // Connections released during the turn are freed here, and only here: no backend holds on
    // to a record past the turn it released it in.
    void endTurn() {
        for (Conn* c : toFree_) {
            held_ -= c->held;
            unlink(*c);
            if (c->carried) std::erase(carried_, c);
            if (c->deferred) std::erase(deferred_, c);
            delete c;
        }
        toFree_.clear();
        if (scratch_->largeSinceTrim && trimAt_ == noDeadline) trimAt_ = group_.now() + trimAfter;
        if (group_.memoryBudget() > 0) keepToBudget();
        eventsBefore_ = events_;
        spentBefore_ = spentBudget();
        events_ = 0;
    }

    bool spentBudget() const {
        return readThisTurn_ >= turnReadBudget || scratch_->made >= turnWorkBudget;
    }
    // Busy with large work: this turn or the last has spent its read or work budget.
    bool busy() const { return spentBefore_ || spentBudget(); }

    // What this loop holds as the other loops see it: what its connections hold, and what its
    // thread keeps for large exchanges, which with many loops adds up to more than they hold.
    void publish() {
        published_.store(held_ + static_cast<std::int64_t>(scratch_->keptBytes()),
                         std::memory_order_relaxed);
    }

    // Keeps the group's count of what connections hold up to date.
    void account(Conn& c) {
        const auto holding = static_cast<std::uint32_t>(c.driver.holding());
        if (holding == c.held) return;
        held_ += std::int64_t{holding} - std::int64_t{c.held};
        c.held = holding;
    }

    // What all connections hold together against the memory budget, in the manner of an
    // overload manager: past the high-water mark the loops give back their spare buffers and
    // read no further from the connections that hold the most; past the budget each loop
    // resets its own that hold the most, largest first, until what they held would bring the
    // total back under it. No time-out is involved: a slow or idle client is never shed for
    // being slow.
    void keepToBudget() {
        publish();
        std::uint64_t total = group_.held();
        const bool high = total > group_.memoryBudget() / 100 * highWaterPercent;
        if (high != overHighWater_) {
            overHighWater_ = high;
            for (Conn* c = connections_.front(); c != nullptr; c = c->next)
                steer(*c);
        }
        // What the thread keeps for large exchanges, which no connection's count includes, is
        // given back first.
        if (high) {
            scratch_->trim();
            publish();
            total = group_.held();
        }
        if (!high) group_.endOverload();
        if (total <= group_.memoryBudget()) return;
        std::vector<Conn*> holders;
        for (Conn* c = connections_.front(); c != nullptr; c = c->next)
            if (c->state == State::Open && c->held > 0) holders.push_back(c);
        std::sort(holders.begin(), holders.end(),
                  [](Conn* a, Conn* b) { return a->held > b->held; });
        const std::uint64_t excess = total - group_.memoryBudget();
        std::uint64_t shed = 0;
        std::size_t count = 0;
        for (; count < holders.size() && shed < excess; ++count) {
            Conn& c = *holders[count];
            shed += c.held;
            c.state = State::Closing;
            c.receiving = false;
            backend_->reset(c);
        }
        if (count > 0) group_.logOverload(count, shed);
    }

    // A while after a large exchange: another one keeps the thread's buffers for another while;
    // none gives back what they grew.
    void trimIfQuiet(Deadline now) {
        if (scratch_->largeSinceTrim) {
            scratch_->largeSinceTrim = false;
            trimAt_ = now + trimAfter;
            return;
        }
        scratch_->trim();
        trimAt_ = noDeadline;
    }

    // Takes a record off the list of connections, which the peer probe walks.
    void unlink(Conn& c) {
        if (probeCursor_ == &c) probeCursor_ = c.next;
        connections_.remove(c);
    }

    // One tick's slice of the connections, taking up where the last tick stopped; a lap that
    // ends early waits for its second to pass.
    void probePeers(Deadline now) {
        nextProbe_ = now + probeTick;
        int asked = 0;
        for (int looked = 0; looked < probeSlice; ++looked) {
            if (probeCursor_ == nullptr) {
                if (now < lapEnds_) {
                    nextProbe_ = lapEnds_;
                    return;
                }
                lapEnds_ = now + probeLap;
                probeCursor_ = connections_.front();
                if (probeCursor_ == nullptr) return;
            }
            Conn& c = *probeCursor_;
            probeCursor_ = c.next;
            lookAt(c, asked);
        }
    }

    // Asks the kernel about a connection whose peer may have gone unreported: one in the middle
    // of a request that received bytes since its last look (a client streaming a long head or
    // body), or one that has been quiet, after 1, 2, 4, 8 and 16 looks, then every 16, so that
    // a long-idle connection costs one question in 16 looks. One whose peer reset is closed at
    // once: nobody can read a reply, and the kernel would otherwise hand over all it had
    // buffered first. One whose peer finished gets a fresh receive, which reads what is left
    // and then the end, so that complete requests before the end are still answered.
    // A tick asks about probesPerTick quiet connections between requests at most (each question
    // is a system call), so that many idle ones cost little; one that was due and not asked
    // stays due for the next lap. One in the middle of a request, where the kernel has been
    // seen to lose a peer's reset, is asked whenever it is due.
    void lookAt(Conn& c, int& asked) {
        if (c.state != State::Open || !c.receiving) return;
        const bool midRequest = c.driver.midRequest();
        const bool streaming = c.quiet == 0 && midRequest;
        const unsigned quiet = c.quiet + 1u;
        const bool due = streaming || (quiet & (quiet - 1)) == 0 || quiet % 16 == 0;
        if (due && !midRequest && asked >= probesPerTick) return;
        c.quiet = static_cast<std::uint16_t>(quiet > 0xffff ? 16 : quiet);
        if (!due) return;
        ++asked;
        switch (backend_->probe(c)) {
        case Peer::Present:
            return;
        case Peer::Gone:
            return close(c, false);
        case Peer::Finished:
            if (streaming) return;
            backend_->receive(c, false);
            backend_->receive(c, true);
            return;
        }
    }

    FrontEnd<B>& group_;
    const bool accepts_;
    std::unique_ptr<ThreadScratch> scratch_ = std::make_unique<ThreadScratch>();
    std::unique_ptr<B> backend_;
    ConnectionList<Conn> connections_; // every record not lingering, until it is freed
    ConnectionList<Conn> lingering_;   // in deadline order
    std::vector<Conn*> carried_;       // work for the next turn
    std::vector<Conn*> deferred_;      // large requests read no further while work waits
    std::vector<Conn*> resuming_;
    std::vector<Conn*> toFree_; // released this turn
    std::uint32_t turn_ = 0;
    int events_ = 0;           // this turn's
    int eventsBefore_ = 0;     // the last turn's
    bool spentBefore_ = false; // the last turn spent its read or work budget
    int acceptedInTurn_ = 0;
    bool workWaits_ = false;                 // requests wait for a turn's work budget
    std::size_t readThisTurn_ = 0;           // by all of the loop's connections
    bool accepting_ = false;                 // what the loop last asked of the backend
    bool overHighWater_ = false;             // as this loop last saw the memory budget
    std::int64_t held_ = 0;                  // what this loop's connections hold
    // held_ and the thread's kept buffers as of the end of the last turn
    std::atomic<std::int64_t> published_{0};
    Deadline pauseEnds_ = noDeadline;
    Deadline nextProbe_ = noDeadline;
    Deadline trimAt_ = noDeadline; // when trimIfQuiet() runs next
    Conn* probeCursor_ = nullptr;  // where the peer probe's next slice starts
    Deadline lapEnds_{};           // the peer probe starts no new lap before then
    std::mutex handedLock_;
    std::vector<Accepted> handed_; // accepted sockets posted by the first loop
    std::vector<Accepted> taking_;
    std::atomic<bool> handedWaiting_{false}; // handed_ may hold some
    bool takingHanded_ = false;
};

template <Backend B> class FrontEnd final : public Engine {
  public:
    explicit FrontEnd(const EngineSetup& setup) : setup_(setup) {
        for (unsigned i = 0; i < std::max(setup.threads, 1u); ++i)
            loops_.push_back(std::make_unique<Loop<B>>(*this, i == 0));
    }

    bool ready() const {
        return std::all_of(loops_.begin(), loops_.end(), [](const auto& l) { return l->ready(); });
    }

    EngineKind kind() const override { return B::kind; }

    platform::Error serve(Listener listener, AcceptDecider& accepts) override {
        listener_ = std::move(listener);
        accepts_ = &accepts;
        std::vector<platform::Error> failures(loops_.size());
        std::vector<std::thread> threads;
        Gate listening;
        for (std::size_t i = 1; i < loops_.size(); ++i)
            threads.emplace_back(
                [this, i, &failures, &listening] { failures[i] = loops_[i]->run(listening); });
        failures[0] = loops_[0]->run(listening);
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
    Deadline now() const { return setup_.clock ? setup_.clock() : SteadyClock::now(); }
    std::uint64_t memoryBudget() const { return setup_.memoryBudget; }
    // What each loop's thread may keep of the buffers large exchanges grew: a quarter of the
    // memory budget between the loops, 64 MiB each at most, however small that leaves each
    // loop's share. Connections hold up to three quarters of the budget before the loops give
    // their spares back (keepToBudget), so spares and connections together stay within it.
    // Without a budget, the least a thread keeps.
    std::size_t spareBytesPerLoop() const {
        constexpr std::uint64_t most = 64 * 1024 * 1024;
        if (setup_.memoryBudget == 0) return ThreadScratch::leastSpareBytes;
        const std::uint64_t share = setup_.memoryBudget / 4 / std::max(setup_.threads, 1u);
        return static_cast<std::size_t>(std::min(share, most));
    }
    // What every loop's connections held at the end of its last turn.
    std::uint64_t held() const {
        std::int64_t total = 0;
        for (const auto& loop : loops_)
            total += loop->published();
        return static_cast<std::uint64_t>(std::max<std::int64_t>(total, 0));
    }
    // One line when an episode of shedding begins; it ends once the total is back under the
    // high-water mark.
    void logOverload(std::size_t connections, std::uint64_t bytes) {
        if (overloaded_.exchange(true) || !setup_.log) return;
        setup_.log("memory budget of " + std::to_string(setup_.memoryBudget >> 20) +
                   " MiB exceeded: reset the " + std::to_string(connections) +
                   " connection(s) holding the most, " + std::to_string(bytes >> 20) + " MiB");
    }
    void endOverload() {
        if (overloaded_.load(std::memory_order_relaxed)) overloaded_.store(false);
    }
    std::error_code acceptFault() const {
        return setup_.acceptFault ? setup_.acceptFault() : std::error_code();
    }
    // The loop that takes the next accepted socket; takeNext() moves on to the one after it.
    Loop<B>& peekNext() { return *loops_[next_]; }
    Loop<B>& takeNext() {
        Loop<B>& loop = *loops_[next_];
        next_ = (next_ + 1) % loops_.size();
        return loop;
    }

  private:
    EngineSetup setup_;
    std::vector<std::unique_ptr<Loop<B>>> loops_;
    std::atomic<bool> stopping_{false};
    std::atomic<bool> overloaded_{false};
    Listener listener_;
    AcceptDecider* accepts_ = nullptr;
    std::size_t next_ = 0;
};

} // namespace http::io
