// The Linux engine where io_uring is refused: one epoll instance per I/O thread, plain system
// calls only. The first loop accepts and hands every other accepted socket to the next loop in
// turn. Each connection is registered once, edge-triggered, and an idle one holds nothing but
// its record: reads land in the thread's read area and the driver keeps only what it has not
// consumed. The replies to everything a turn read from a connection leave in one send, as soon
// as the connection is done reading for the turn: its socket is then still in the cache.
//
// Edge-triggered readiness is told once, so a connection remembers that input may still be
// waiting (`readable`) until a read finds its socket empty, and is read again without a new
// event when it may: next turn once its read budget is spent, or once a send that held its
// input back has gone. A read that returns less than it asked for has emptied the socket, since
// whatever arrives after it raises a new event; only once the peer's end is seen does reading
// go on until the end of the stream itself.
//
// The linger and the accept pause each have one fixed duration: the lingering connections, kept
// in the order they began, are in deadline order, and epoll_wait waits no longer than the
// earliest deadline. Nothing else times out.
#include "http/io/connection_driver.hpp"
#include "http/io/engine.hpp"

#include <array>
#include <asio/error.hpp>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <optional>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace http::io {
namespace {

using Clock = std::chrono::steady_clock;

// Accepted in one go before the loop serves its connections again.
constexpr int acceptBudget = 64;
// Reads one connection makes in a turn before the loop turns to the others: 1 MiB into the read
// area, a few milliseconds of work at most.
constexpr int readBudget = 16;
// Reads of what a client sent after its last request, dropped before a plain close: a close
// with unread input resets the connection, and the client may then lose the reply.
constexpr int drainReads = 16;
constexpr int eventsPerWait = 256;

// What an event names besides a connection, whose address is never this small.
constexpr std::uint64_t wakeTag = 1;
constexpr std::uint64_t acceptTag = 2;

std::string failed(const char* call) { return call + std::string(": ") + std::strerror(errno); }

enum class Phase : std::uint8_t { Open, Lingering, Closed };

struct Connection {
    Connection(int socket, const Router& router) : driver(router), fd(socket) {}

    ConnectionDriver driver;
    Connection* prev = nullptr; // in the loop's list of open, or of lingering, connections
    Connection* next = nullptr;
    Clock::time_point lingerEnds;
    int fd;
    std::uint32_t sent = 0; // of the bytes being sent
    Phase phase = Phase::Open;
    bool readable = false;     // input may be waiting that no read has taken
    bool peerEnding = false;   // the peer's end or a failure was seen: read to the end
    bool ended = false;        // a read found the end of the stream
    bool queued = false;       // its send starts at the end of this turn
    bool carried = false;      // its read budget is spent: it reads on next turn
    bool awaitingRoom = false; // the socket took part of a send: EPOLLOUT carries on
};

// Connections in the order they joined: the lingering ones are thus in deadline order.
struct ConnectionList {
    Connection* head = nullptr;
    Connection* tail = nullptr;

    void push(Connection& c) {
        c.prev = tail;
        c.next = nullptr;
        (tail ? tail->next : head) = &c;
        tail = &c;
    }
    void remove(Connection& c) {
        (c.prev ? c.prev->next : head) = c.next;
        (c.next ? c.next->prev : tail) = c.prev;
        c.prev = c.next = nullptr;
    }
};

class EpollLoop;

// What the loops share across threads; the engine below fills it in and runs them.
struct Shared {
    EngineSetup setup;
    std::vector<std::unique_ptr<EpollLoop>> loops{};
    std::atomic<bool> stopping{false};
    int listenFd = -1;
    AcceptDecider* accepts = nullptr;
    std::size_t next = 0; // the loop that takes the next accepted socket

    void stop(); // from any thread
};

class EpollLoop {
  public:
    EpollLoop(Shared& shared, bool accepts) : shared_(shared), accepts_(accepts) {
        epollFd_ = ::epoll_create1(EPOLL_CLOEXEC);
        wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        epoll_event watch{};
        watch.events = EPOLLIN;
        watch.data.u64 = wakeTag;
        if (ready() && ::epoll_ctl(epollFd_, EPOLL_CTL_ADD, wakeFd_, &watch) != 0) {
            ::close(wakeFd_);
            wakeFd_ = -1;
        }
        for (auto* list : {&toSend_, &sending_, &toRead_, &reading_, &closed_})
            list->reserve(1024);
    }
    EpollLoop(const EpollLoop&) = delete;
    EpollLoop& operator=(const EpollLoop&) = delete;
    ~EpollLoop() {
        if (epollFd_ >= 0) ::close(epollFd_);
        if (wakeFd_ >= 0) ::close(wakeFd_);
    }

    bool ready() const { return epollFd_ >= 0 && wakeFd_ >= 0; }

    // Runs on the loop's own thread; returns "" or the failure that ended the loop.
    std::string run() {
        if (accepts_) watchListener(EPOLL_CTL_ADD, EPOLLIN);
        while (failure_.empty() && !shared_.stopping.load(std::memory_order_acquire))
            turn();
        shared_.stop();
        return failure_;
    }

    // Closes and frees every connection left, once every loop's run() has returned.
    void tearDown() {
        for (ConnectionList* list : {&open_, &lingering_}) {
            while (Connection* c = list->head) {
                list->remove(*c);
                ::close(c->fd);
                delete c;
            }
        }
        toSend_.clear();
        toRead_.clear();
        freeClosed();
        for (int fd : handed_)
            ::close(fd);
        handed_.clear();
    }

    // Hands an accepted socket over from another loop's thread.
    void post(int fd) {
        {
            const std::lock_guard lock(handedLock_);
            handed_.push_back(fd);
        }
        wake();
    }

    void wake() {
        const std::uint64_t one = 1;
        [[maybe_unused]] const ssize_t n = ::write(wakeFd_, &one, sizeof one);
    }

  private:
    void fail(std::string failure) {
        if (failure_.empty()) failure_ = std::move(failure);
    }

    // Waits for events (not at all while work is carried over), handles them, reads on for the
    // connections carried over, ends what has timed out, and sends what is still queued.
    void turn() {
        const int n = ::epoll_wait(epollFd_, events_.data(), eventsPerWait, timeout());
        if (n < 0 && errno != EINTR) return fail(failed("epoll_wait"));
        reading_.swap(toRead_);
        for (int i = 0; i < n; ++i) {
            const epoll_event& event = events_[static_cast<std::size_t>(i)];
            if (event.data.u64 == wakeTag) {
                onWake();
            } else if (event.data.u64 == acceptTag) {
                acceptReady();
            } else {
                onEvent(*static_cast<Connection*>(event.data.ptr), event.events);
            }
        }
        for (Connection* c : reading_) {
            c->carried = false;
            readOn(*c);
            sendNow(*c);
        }
        reading_.clear();
        expireTimers();
        sending_.swap(toSend_);
        for (Connection* c : sending_) {
            if (!c->queued) continue; // sent already
            c->queued = false;
            send(*c);
        }
        sending_.clear();
        freeClosed();
    }

    // Milliseconds epoll_wait may wait: none while work waits for the next turn, else until the
    // earliest deadline, rounded up so that it has passed on waking, else for ever.
    int timeout() const {
        if (!toRead_.empty() || !toSend_.empty()) return 0;
        std::optional<Clock::time_point> earliest = pauseEnds_;
        if (lingering_.head && (!earliest || lingering_.head->lingerEnds < *earliest)) {
            earliest = lingering_.head->lingerEnds;
        }
        if (!earliest) return -1;
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(*earliest - Clock::now());
        return left.count() > 0 ? static_cast<int>(left.count()) : 0;
    }

    void onEvent(Connection& c, std::uint32_t events) {
        if (c.phase == Phase::Closed) return;
        if (events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) c.peerEnding = true;
        if (c.awaitingRoom && (events & (EPOLLOUT | EPOLLHUP | EPOLLERR))) send(c);
        if (events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) {
            c.readable = true;
            readOn(c);
            sendNow(c);
        }
    }

    // Sends the replies to what the connection read, unless it reads again this turn (it was
    // carried over from the last one): then they leave at the end of the turn.
    void sendNow(Connection& c) {
        if (!c.queued || c.carried) return;
        c.queued = false;
        send(c);
    }

    void onWake() {
        std::uint64_t count = 0;
        [[maybe_unused]] const ssize_t n = ::read(wakeFd_, &count, sizeof count);
        {
            const std::lock_guard lock(handedLock_);
            taking_.swap(handed_);
        }
        for (int fd : taking_)
            start(fd);
        taking_.clear();
    }

    void start(int fd) {
        auto* c = new Connection(fd, shared_.setup.router);
        epoll_event watch{};
        watch.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
        watch.data.ptr = c;
        // Refused only when the kernel has no room for one more watch: the connection cannot be
        // served, and its client sees it closed.
        if (::epoll_ctl(epollFd_, EPOLL_CTL_ADD, fd, &watch) != 0) {
            ::close(fd);
            delete c;
            return;
        }
        open_.push(*c);
    }

    // Reads while input may be waiting, up to the budget: into the read area and on to the driver,
    // or, while lingering, into the discard area and away.
    void readOn(Connection& c) {
        for (int reads = 0; c.readable; ++reads) {
            if (c.phase == Phase::Closed) return;
            const bool dropping = c.phase == Phase::Lingering;
            // Enough is kept until the replies have gone (TCP holds back the rest): the send's end
            // reads on.
            if (!dropping && (c.ended || !c.driver.wantsInput())) return;
            if (reads == readBudget) {
                if (!c.carried) toRead_.push_back(&c);
                c.carried = true;
                return;
            }
            char* area = dropping ? scratch_.discardArea.data() : scratch_.readArea.data();
            const std::size_t size =
                dropping ? scratch_.discardArea.size() : ThreadScratch::readSize;
            const ssize_t n = ::recv(c.fd, area, size, 0);
            if (n > 0) {
                const auto got = static_cast<std::size_t>(n);
                if (!dropping) act(c, c.driver.received({area, got}, scratch_));
                if (got < size && !c.peerEnding) c.readable = false;
            } else if (n == 0) {
                c.ended = true;
                if (dropping) return close(c); // the client closed too: nothing left to wait for
                act(c, c.driver.ended(scratch_));
            } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
                c.readable = false;
            } else if (errno != EINTR) {
                return close(c); // reset or failed: no one to answer
            }
        }
    }

    void act(Connection& c, Then then) {
        switch (then) {
        case Then::Receive:
            return;
        case Then::Send:
            // Queued: the replies to whatever else the connection reads this turn join the same
            // send.
            if (c.driver.sending() || c.queued) return;
            c.queued = true;
            toSend_.push_back(&c);
            return;
        case Then::Close:
            return close(c, true);
        case Then::LingerClose:
            return linger(c);
        }
    }

    // Sends what the socket takes now; the rest once EPOLLOUT says there is room. The driver's
    // bytes stay put until all of them have gone.
    void send(Connection& c) {
        if (c.phase != Phase::Open) return;
        const std::string_view bytes = c.driver.startSend();
        while (c.sent < bytes.size()) {
            const ssize_t n =
                ::send(c.fd, bytes.data() + c.sent, bytes.size() - c.sent, MSG_NOSIGNAL);
            if (n >= 0) {
                c.sent += static_cast<std::uint32_t>(n);
            } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
                c.awaitingRoom = true;
                return;
            } else if (errno != EINTR) {
                return close(c); // reset: no one to answer
            }
        }
        c.sent = 0;
        c.awaitingRoom = false;
        act(c, c.driver.sent(scratch_));
        readOn(c); // input held back while the output waited, or a linger's to drop
    }

    // Half-closes now, then drops what the client still sends until it closes too or lingerTime
    // has passed.
    void linger(Connection& c) {
        if (c.ended) return close(c); // the client has closed already: nothing to wait for
        ::shutdown(c.fd, SHUT_WR);
        open_.remove(c);
        c.phase = Phase::Lingering;
        c.lingerEnds = Clock::now() + lingerTime;
        lingering_.push(c);
    }

    // Closes now. The record stays until the turn ends, since the turn's lists may still name it.
    void close(Connection& c, bool drain = false) {
        auto& area = scratch_.discardArea;
        for (int i = 0; drain && !c.ended && i < drainReads; ++i)
            if (::recv(c.fd, area.data(), area.size(), 0) <= 0) break;
        ::close(c.fd);
        (c.phase == Phase::Lingering ? lingering_ : open_).remove(c);
        c.phase = Phase::Closed;
        closed_.push_back(&c);
    }

    void expireTimers() {
        if (!lingering_.head && !pauseEnds_) return;
        const Clock::time_point now = Clock::now();
        while (lingering_.head && lingering_.head->lingerEnds <= now)
            close(*lingering_.head, true);
        if (pauseEnds_ && *pauseEnds_ <= now) {
            pauseEnds_.reset();
            watchListener(EPOLL_CTL_MOD, EPOLLIN);
        }
    }

    void freeClosed() {
        if (closed_.empty()) return;
        const auto isClosed = [](const Connection* c) { return c->phase == Phase::Closed; };
        std::erase_if(toSend_, isClosed);
        std::erase_if(toRead_, isClosed);
        for (Connection* c : closed_)
            delete c;
        closed_.clear();
    }

    // Accepts what is waiting, up to a budget so that a burst of clients does not hold up the
    // connections this loop serves; the listener is watched level-triggered, so what is left is
    // reported again next turn.
    void acceptReady() {
        for (int i = 0; i < acceptBudget; ++i) {
            const int fd =
                ::accept4(shared_.listenFd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (fd < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
            if (fd < 0 && errno == EINTR) continue;
            // In the category Asio reports system errors in, so that every engine's failures
            // compare and read alike.
            std::error_code ec;
            if (fd < 0) {
                ec = std::error_code(errno, asio::error::get_system_category());
            } else if (shared_.setup.acceptFault) {
                ec = shared_.setup.acceptFault();
            }
            if (!ec) {
                shared_.accepts->accepted();
                EpollLoop& target = *shared_.loops[shared_.next];
                shared_.next = (shared_.next + 1) % shared_.loops.size();
                if (&target == this) {
                    start(fd);
                } else {
                    target.post(fd);
                }
                continue;
            }
            const bool goOn = acceptFailed(ec);
            if (fd >= 0) ::close(fd); // decided first: its client learns of nothing earlier
            if (!goOn) return;
        }
    }

    // Asks the AcceptDecider; true when accepting goes on at once.
    bool acceptFailed(std::error_code ec) {
        switch (shared_.accepts->failed(ec)) {
        case AfterAcceptFailure::Retry:
            return true;
        case AfterAcceptFailure::RetryAfterPause:
            watchListener(EPOLL_CTL_MOD, 0);
            pauseEnds_ = Clock::now() + AcceptDecider::pause;
            return false;
        case AfterAcceptFailure::Stop:
            shared_.stop();
            return false;
        }
        return false;
    }

    void watchListener(int op, std::uint32_t events) {
        epoll_event watch{};
        watch.events = events;
        watch.data.u64 = acceptTag;
        if (::epoll_ctl(epollFd_, op, shared_.listenFd, &watch) != 0) fail(failed("epoll_ctl"));
    }

    Shared& shared_;
    const bool accepts_;
    int epollFd_ = -1;
    int wakeFd_ = -1;
    std::string failure_;
    std::mutex handedLock_;
    std::vector<int> handed_; // accepted sockets posted by the first loop
    std::vector<int> taking_;
    ConnectionList open_;
    ConnectionList lingering_;
    std::vector<Connection*> toSend_;            // replies that leave at the end of this turn
    std::vector<Connection*> sending_;           // ... being sent: the end of this turn has come
    std::vector<Connection*> toRead_;            // connections that read on next turn
    std::vector<Connection*> reading_;           // ... this turn's
    std::vector<Connection*> closed_;            // freed at the end of this turn
    std::optional<Clock::time_point> pauseEnds_; // accepting rests until then
    std::array<epoll_event, eventsPerWait> events_{};
    ThreadScratch scratch_;
};

void Shared::stop() {
    stopping.store(true, std::memory_order_release);
    for (auto& loop : loops)
        loop->wake();
}

class EpollEngine final : public Engine {
  public:
    explicit EpollEngine(const EngineSetup& setup) : shared_{setup} {
        for (unsigned i = 0; i < setup.threads; ++i)
            shared_.loops.push_back(std::make_unique<EpollLoop>(shared_, i == 0));
    }

    bool ready() const {
        for (const auto& loop : shared_.loops)
            if (!loop->ready()) return false;
        return true;
    }

    EngineKind kind() const override { return EngineKind::Epoll; }
    asio::io_context& listenerContext() override { return listenerContext_; }

    std::string serve(asio::ip::tcp::acceptor& listener, AcceptDecider& accepts) override {
        shared_.listenFd = listener.native_handle();
        shared_.accepts = &accepts;
        // Accepting runs until the listener has nothing left, so it must not block.
        const int flags = ::fcntl(shared_.listenFd, F_GETFL);
        if (flags < 0 || ::fcntl(shared_.listenFd, F_SETFL, flags | O_NONBLOCK) < 0) {
            return failed("fcntl");
        }
        auto& loops = shared_.loops;
        std::vector<std::string> failures(loops.size());
        std::vector<std::thread> threads;
        for (std::size_t i = 1; i < loops.size(); ++i)
            threads.emplace_back([&loops, i, &failures] { failures[i] = loops[i]->run(); });
        failures[0] = loops[0]->run();
        stop();
        for (auto& thread : threads)
            thread.join();
        for (auto& loop : loops)
            loop->tearDown();
        for (const std::string& failure : failures)
            if (!failure.empty()) return failure;
        return {};
    }

    void stop() override { shared_.stop(); }

  private:
    asio::io_context listenerContext_{1}; // never run: the listener is only opened on it
    Shared shared_;
};

} // namespace

std::unique_ptr<Engine> makeEpollEngine(const EngineSetup& setup) {
    auto engine = std::make_unique<EpollEngine>(setup);
    if (!engine->ready()) return nullptr;
    return engine;
}

} // namespace http::io
