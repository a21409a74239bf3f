// The epoll backend, for Linux where io_uring is refused: one epoll instance per loop, plain
// system calls only. Each connection is registered once, edge-triggered, and an idle one holds
// nothing but its record: reads land in the thread's read area and the driver keeps only what
// it has not consumed.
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
#include "http/io/front_end.hpp"
#include "http/io/posix/accept.hpp"
#include "http/io/posix/calls.hpp"
#include "http/io/posix/wake_event.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace http::io {
namespace {

using Clock = std::chrono::steady_clock;

// Reads one connection makes in a turn before the loop turns to the others: 1 MiB into the read
// area, a few milliseconds of work at most.
constexpr int readBudget = 16;
// Reads of what a client sent after its last request, dropped before a close: a close with
// unread input resets the connection, and the client may then lose the reply.
constexpr int drainReads = 16;
constexpr int eventsPerWait = 256;
constexpr std::uint32_t inputEvents = EPOLLIN | EPOLLRDHUP | EPOLLET;

// What an event names besides a connection, whose address is never this small.
constexpr std::uint64_t wakeTag = 1;
constexpr std::uint64_t acceptTag = 2;

class EpollBackend {
  public:
    struct Connection {
        int fd = -1;
        std::uint32_t sent = 0;      // of the bytes being sent
        std::uint32_t emptiedAt = 0; // the turn in which a read last found the socket empty
        bool readable = false;       // input may be waiting that no read has taken
        bool peerEnding = false;     // the peer's end or a failure was seen: read to the end
        bool ended = false;          // a read found the end of the stream
        bool carried = false;        // its read budget is spent: it reads on next turn
        bool awaitingRoom = false;   // the socket took part of a send: EPOLLOUT carries on
        bool watchingRoom = false;   // EPOLLOUT is watched, since a send first found no room
        bool lingering = false;      // on the list of lingering connections
        bool closed = false;
    };
    using Accepted = int;
    using C = Conn<EpollBackend>;
    static constexpr EngineKind kind = EngineKind::Epoll;

    static void discard(int fd) { ::close(fd); }

    explicit EpollBackend(Loop<EpollBackend>& loop)
        : loop_(loop), epollFd_(::epoll_create1(EPOLL_CLOEXEC)), wake_(EFD_NONBLOCK) {
        epoll_event watch{};
        watch.events = EPOLLIN;
        watch.data.u64 = wakeTag;
        wakeWatched_ = epollFd_ >= 0 && wake_.isOpen() &&
                       ::epoll_ctl(epollFd_, EPOLL_CTL_ADD, wake_.fd(), &watch) == 0;
        toRead_.reserve(1024);
        reading_.reserve(1024);
    }
    EpollBackend(const EpollBackend&) = delete;
    EpollBackend& operator=(const EpollBackend&) = delete;
    ~EpollBackend() {
        if (epollFd_ >= 0) ::close(epollFd_);
    }

    bool ready() const { return wakeWatched_; }
    platform::Error open() { return {}; }
    platform::Error run();
    void tearDown() {
        for (C* c = loop_.connections(); c != nullptr; c = c->next)
            if (!c->io.closed) ::close(c->io.fd);
    }
    void wake() { wake_.ring(); }

    void listen(Listener& listener);
    void start(C& c, int fd);
    void send(C& c, std::string_view bytes);
    void holdInput(C&) {} // readOn() asks the driver before each read
    void resumeInput(C& c) { readOn(c); }
    void linger(C& c);
    void close(C& c);

  private:
    void fail(platform::Error err) {
        if (!failure_) failure_ = std::move(err);
    }
    int timeout() const;
    void onEvent(C& c, std::uint32_t events);
    void onWake();
    void onAcceptReady(int events);
    void readOn(C& c);
    void emptied(C& c) {
        c.io.readable = false;
        c.io.emptiedAt = turn_;
    }
    void expireTimers();
    void watch(C& c, int op, std::uint32_t events);
    void watchListener(int op, std::uint32_t events);

    Loop<EpollBackend>& loop_;
    int epollFd_ = -1;
    posix::WakeEvent wake_;
    bool wakeWatched_ = false;
    int listenFd_ = -1;
    platform::Error failure_;
    std::vector<C*> toRead_;                                 // connections that read on next turn
    std::vector<C*> reading_;                                // ... this turn's
    std::deque<std::pair<Clock::time_point, C*>> lingering_; // in deadline order
    std::optional<Clock::time_point> pauseEnds_;             // accepting rests until then
    std::array<epoll_event, eventsPerWait> events_{};
    std::uint32_t turn_ = 1; // counts the turns, to tell a read of this turn from older ones
};

// Sends what the last turn produced, waits for events (not at all while work is carried over),
// handles them, reads on for the connections carried over and ends what has timed out.
platform::Error EpollBackend::run() {
    while (!failure_ && !loop_.stopping()) {
        loop_.turnEnded();
        ++turn_;
        const int n = ::epoll_wait(epollFd_, events_.data(), eventsPerWait, timeout());
        if (n < 0 && errno != EINTR) {
            fail(posix::failed("epoll_wait", errno));
            break;
        }
        reading_.swap(toRead_);
        for (int i = 0; i < n; ++i) {
            const epoll_event& event = events_[static_cast<std::size_t>(i)];
            if (event.data.u64 == wakeTag) {
                onWake();
            } else if (event.data.u64 == acceptTag) {
                onAcceptReady(n);
            } else {
                onEvent(*static_cast<C*>(event.data.ptr), event.events);
                // Its replies leave now, while its socket is still in the cache, rather than
                // after every other connection's event.
                loop_.sendQueued();
            }
        }
        for (C* c : reading_) {
            c->io.carried = false;
            readOn(*c);
        }
        reading_.clear();
        expireTimers();
    }
    return failure_;
}

// The listener is reported again each turn while connections wait: a turn takes its share.
void EpollBackend::onAcceptReady(int events) {
    if (posix::acceptWaiting(listenFd_, loop_, SOCK_NONBLOCK | SOCK_CLOEXEC, acceptShare(events)) ==
        AfterAcceptFailure::RetryAfterPause) {
        watchListener(EPOLL_CTL_MOD, 0);
        pauseEnds_ = Clock::now() + AcceptDecider::pause;
    }
}

// Milliseconds epoll_wait may wait: none while work waits for the next turn, else until the
// earliest deadline, rounded up so that it has passed on waking, else for ever.
int EpollBackend::timeout() const {
    if (!toRead_.empty() || loop_.hasQueued()) return 0;
    std::optional<Clock::time_point> earliest = pauseEnds_;
    if (!lingering_.empty() && (!earliest || lingering_.front().first < *earliest)) {
        earliest = lingering_.front().first;
    }
    if (!earliest) return -1;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(*earliest - Clock::now());
    return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

void EpollBackend::onEvent(C& c, std::uint32_t events) {
    if (c.io.closed) return;
    if (events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) c.io.peerEnding = true;
    if (c.io.awaitingRoom && (events & (EPOLLOUT | EPOLLHUP | EPOLLERR))) {
        send(c, c.driver.sendingBytes());
    }
    if (events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) {
        c.io.readable = true;
        readOn(c);
    }
}

void EpollBackend::onWake() {
    wake_.clear();
    loop_.woken();
}

// Input only, at first: a socket with room reports EPOLLOUT at once and again with every change
// of state, events no reply needs until a send finds the socket full.
void EpollBackend::start(C& c, int fd) {
    c.io.fd = fd;
    watch(c, EPOLL_CTL_ADD, inputEvents);
}

// Refused only when the kernel has no room for one more watch: the connection cannot be
// served, and its client sees it closed.
void EpollBackend::watch(C& c, int op, std::uint32_t events) {
    epoll_event watch{};
    watch.events = events;
    watch.data.ptr = &c;
    if (::epoll_ctl(epollFd_, op, c.io.fd, &watch) != 0) loop_.failed(c);
}

// Reads while input may be waiting, up to the budget: into the read area and on to the loop,
// which drops what a lingering connection sends.
void EpollBackend::readOn(C& c) {
    for (int reads = 0; c.io.readable && !c.io.closed; ++reads) {
        // Enough is kept until the replies have gone (TCP holds back the rest): the send's end
        // reads on.
        if (c.phase == Phase::Open && (c.io.ended || !c.driver.wantsInput())) return;
        if (reads == readBudget) {
            if (!c.io.carried) toRead_.push_back(&c);
            c.io.carried = true;
            return;
        }
        char* area = loop_.scratch().readArea.data();
        const ssize_t n = ::recv(c.io.fd, area, ThreadScratch::readSize, 0);
        if (n > 0) {
            const auto got = static_cast<std::size_t>(n);
            if (got < ThreadScratch::readSize && !c.io.peerEnding) emptied(c);
            loop_.received(c, {area, got});
        } else if (n == 0) {
            c.io.ended = true;
            c.io.readable = false;
            loop_.ended(c);
        } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
            emptied(c);
        } else if (errno != EINTR) {
            c.io.readable = false;
            loop_.failed(c);
        }
    }
}

// Sends what the socket takes now; the rest once EPOLLOUT says there is room. The driver's
// bytes stay put until all of them have gone.
void EpollBackend::send(C& c, std::string_view bytes) {
    while (c.io.sent < bytes.size()) {
        const ssize_t n =
            ::send(c.io.fd, bytes.data() + c.io.sent, bytes.size() - c.io.sent, MSG_NOSIGNAL);
        if (n >= 0) {
            c.io.sent += static_cast<std::uint32_t>(n);
        } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
            c.io.awaitingRoom = true;
            // Watched from now on: a client slow to read once is likely to be slow again. The
            // change reports room that came in the meantime.
            if (!c.io.watchingRoom) {
                c.io.watchingRoom = true;
                watch(c, EPOLL_CTL_MOD, inputEvents | EPOLLOUT);
            }
            return;
        } else if (errno != EINTR) {
            return loop_.failed(c); // reset: no one to answer
        }
    }
    c.io.sent = 0;
    c.io.awaitingRoom = false;
    loop_.sent(c);
}

// Half-closes now, then drops what the client still sends until it closes too or lingerTime
// has passed.
void EpollBackend::linger(C& c) {
    if (c.io.ended) return loop_.lingerEnded(c); // the client has closed: nothing to wait for
    ::shutdown(c.io.fd, SHUT_WR);
    c.io.lingering = true;
    lingering_.emplace_back(Clock::now() + lingerTime, &c);
    readOn(c);
}

// Input that came since the socket was last found empty is dropped first, unless that was this
// very turn: what arrives within microseconds of a read is as likely to come just after the close.
void EpollBackend::close(C& c) {
    if (c.io.closed) return;
    c.io.closed = true;
    auto& area = loop_.scratch().discardArea;
    const bool freshlyEmptied = !c.io.readable && c.io.emptiedAt == turn_;
    for (int i = 0; !c.io.ended && !freshlyEmptied && i < drainReads; ++i)
        if (::recv(c.io.fd, area.data(), area.size(), 0) <= 0) break;
    ::close(c.io.fd); // which ends its watch too
    if (c.io.lingering) {
        std::erase_if(lingering_, [&c](const auto& entry) { return entry.second == &c; });
    }
    if (c.io.carried) std::erase(toRead_, &c);
    loop_.released(c);
}

void EpollBackend::expireTimers() {
    if (lingering_.empty() && !pauseEnds_) return;
    const Clock::time_point now = Clock::now();
    while (!lingering_.empty() && lingering_.front().first <= now) {
        C& c = *lingering_.front().second;
        lingering_.pop_front();
        c.io.lingering = false;
        loop_.lingerEnded(c);
    }
    if (pauseEnds_ && *pauseEnds_ <= now) {
        pauseEnds_.reset();
        watchListener(EPOLL_CTL_MOD, EPOLLIN);
    }
}

// The listener is watched level-triggered: what the accept budget leaves is reported again.
void EpollBackend::listen(Listener& listener) {
    listenFd_ = listener.handle();
    if (platform::Error err = posix::makeNonBlocking(listenFd_)) return fail(std::move(err));
    watchListener(EPOLL_CTL_ADD, EPOLLIN);
}

void EpollBackend::watchListener(int op, std::uint32_t events) {
    epoll_event watch{};
    watch.events = events;
    watch.data.u64 = acceptTag;
    if (::epoll_ctl(epollFd_, op, listenFd_, &watch) != 0) fail(posix::failed("epoll_ctl", errno));
}

} // namespace

std::unique_ptr<Engine> makeEpollEngine(const EngineSetup& setup) {
    auto engine = std::make_unique<FrontEnd<EpollBackend>>(setup);
    if (!engine->ready()) return nullptr;
    return engine;
}

} // namespace http::io
