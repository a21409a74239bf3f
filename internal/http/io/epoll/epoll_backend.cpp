// The epoll backend, for Linux where io_uring is refused: one epoll instance per loop, plain
// system calls only. Each connection is registered once, edge-triggered, and an idle one holds
// nothing but its record: reads land in the loop's read area.
//
// Edge-triggered readiness is told once, so a socket remembers that input may still be waiting
// (`readable`) until a read finds it empty, and is read again without a new event once
// receiving is turned back on. A read that returns less than it asked for has emptied the
// socket, since whatever arrives after it raises a new event; only once the peer's end is seen
// does reading go on until the end of the stream itself.
#include "http/io/front_end.hpp"
#include "http/io/posix/accept.hpp"
#include "http/io/posix/calls.hpp"
#include "http/io/posix/wake_event.hpp"

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace http::io {
namespace {

constexpr int eventsPerWait = 256;
constexpr std::uint32_t inputEvents = EPOLLIN | EPOLLRDHUP | EPOLLET;

// What an event names besides a socket, whose address is never this small.
constexpr std::uint64_t wakeTag = 1;
constexpr std::uint64_t acceptTag = 2;

struct EpollSocket {
    int fd = -1;                  // -1 once closed
    std::uint32_t unsentSize = 0; // a send waiting for room: what is left of it
    const char* unsent = nullptr;
    bool receiving = false;    // reports what arrives
    bool readable = false;     // input may be waiting that no read has taken
    bool peerEnding = false;   // the peer's end or a failure was seen: read to the end
    bool onReadyList = false;  // reads this turn
    bool watchingRoom = false; // EPOLLOUT is watched, since a send first found no room
    bool watched = false;      // registered with the epoll instance
};

class EpollBackend {
  public:
    using Socket = EpollSocket;
    using Accepted = int;
    static constexpr EngineKind kind = EngineKind::Epoll;
    static constexpr bool probesPeers = false;

    static void drop(int fd) { ::close(fd); }

    EpollBackend(Events<EpollBackend>& events, std::span<char> readArea)
        : events_(events), readArea_(readArea), epollFd_(::epoll_create1(EPOLL_CLOEXEC)),
          wake_(EFD_NONBLOCK) {
        wakeWatched_ =
            epollFd_ >= 0 && wake_.isOpen() && control(EPOLL_CTL_ADD, wake_.fd(), EPOLLIN, wakeTag);
        ready_.reserve(1024);
    }
    EpollBackend(const EpollBackend&) = delete;
    EpollBackend& operator=(const EpollBackend&) = delete;
    ~EpollBackend() {
        if (epollFd_ >= 0) ::close(epollFd_);
    }

    bool ready() const { return wakeWatched_; }
    platform::Error open() { return {}; }
    platform::Error runTurn(Deadline deadline);
    void wake() { wake_.ring(); }

    platform::Error listen(Listener& listener) {
        listenFd_ = listener.handle();
        if (platform::Error err = posix::makeNonBlocking(listenFd_)) return err;
        return watchListener(EPOLL_CTL_ADD, 0);
    }
    void accept(bool on) { accepting_ = on; }

    // Reads what the client sent at once, then registers the socket, unless the reply closed
    // it already: registering reports input that came in between. Input only, at first, unless
    // that read's replies found the socket full: a socket with room reports EPOLLOUT at once and
    // again with every change of state, events no reply needs until a send finds it full.
    void start(Socket& s, int fd) {
        s.fd = fd;
        s.receiving = true;
        s.readable = true;
        readOn(s);
        if (s.fd < 0) return; // closed by what the read reported
        s.watched = control(EPOLL_CTL_ADD, fd, inputEvents | (s.watchingRoom ? EPOLLOUT : 0u), &s);
        if (!s.watched) events_.failed(s);
    }
    void receive(Socket& s, bool on) {
        s.receiving = on;
        if (on && s.readable) readSoon(s);
    }
    void send(Socket& s, std::string_view bytes);
    // A read that emptied the socket, with no event since, leaves nothing to read: what
    // arrives after it raises an event that the next wait reports.
    std::ptrdiff_t readNow(Socket& s, std::span<char> area) {
        if (!s.readable && !s.peerEnding) return -1;
        return ::recv(s.fd, area.data(), area.size(), 0);
    }
    void shutdownWrite(Socket& s) { ::shutdown(s.fd, SHUT_WR); }
    Peer probe(Socket&) { return Peer::Present; }
    // Closing the descriptor ends its watch too.
    void close(Socket& s) {
        ::close(s.fd);
        s.fd = -1;
        events_.released(s);
    }
    void reset(Socket& s) {
        posix::dropUnsentOnClose(s.fd);
        close(s);
    }
    void tearDown() {}
    void abandon(Socket& s) { ::close(s.fd); }

  private:
    bool control(int op, int fd, std::uint32_t watched, Socket* s) {
        epoll_event event{};
        event.events = watched;
        event.data.ptr = s;
        return ::epoll_ctl(epollFd_, op, fd, &event) == 0;
    }
    bool control(int op, int fd, std::uint32_t watched, std::uint64_t tag) {
        epoll_event event{};
        event.events = watched;
        event.data.u64 = tag;
        return ::epoll_ctl(epollFd_, op, fd, &event) == 0;
    }
    platform::Error watchListener(int op, std::uint32_t watched) {
        if (control(op, listenFd_, watched, acceptTag)) return {};
        return posix::failed("epoll_ctl", errno);
    }
    void onEvent(Socket& s, std::uint32_t events);
    void onAcceptReady();
    void readSoon(Socket& s) {
        if (s.onReadyList) return;
        s.onReadyList = true;
        ready_.push_back(&s);
    }
    void readOn(Socket& s);
    void trySend(Socket& s);

    Events<EpollBackend>& events_;
    std::span<char> readArea_;
    int epollFd_ = -1;
    posix::WakeEvent wake_;
    bool wakeWatched_ = false;
    int listenFd_ = -1;
    bool accepting_ = false;
    bool listenerWatched_ = false;
    platform::Error failure_;
    std::vector<Socket*> ready_; // sockets to read this turn, emptied before it ends
    std::array<epoll_event, eventsPerWait> polled_{};
};

// Waits (not at all while sockets are known to have input for a receive turned back on),
// handles the events, then reads the sockets that are ready.
platform::Error EpollBackend::runTurn(Deadline deadline) {
    int timeout = -1;
    if (!ready_.empty()) {
        timeout = 0;
    } else if (deadline != noDeadline) {
        const auto left =
            std::chrono::ceil<std::chrono::milliseconds>(deadline - SteadyClock::now());
        timeout = static_cast<int>(std::max<std::int64_t>(left.count(), 0));
    }
    // The listener is watched level-triggered while accepting is on; a pause stops the watch.
    if (accepting_ != listenerWatched_ && listenFd_ >= 0) {
        listenerWatched_ = accepting_;
        if (platform::Error err =
                watchListener(EPOLL_CTL_MOD, accepting_ ? std::uint32_t{EPOLLIN} : 0u))
            return err;
    }
    const int n = ::epoll_wait(epollFd_, polled_.data(), eventsPerWait, timeout);
    if (n < 0 && errno != EINTR) return posix::failed("epoll_wait", errno);
    for (int i = 0; i < n; ++i) {
        const epoll_event& event = polled_[static_cast<std::size_t>(i)];
        if (event.data.u64 == wakeTag) {
            wake_.clear();
            events_.woken();
        } else if (event.data.u64 == acceptTag) {
            onAcceptReady();
        } else {
            onEvent(*static_cast<Socket*>(event.data.ptr), event.events);
        }
    }
    for (std::size_t i = 0; i < ready_.size(); ++i) {
        Socket& s = *ready_[i];
        s.onReadyList = false;
        readOn(s);
    }
    ready_.clear();
    return {};
}

void EpollBackend::onAcceptReady() {
    posix::acceptWhile(listenFd_, SOCK_NONBLOCK | SOCK_CLOEXEC, accepting_, events_);
}

// Reads at once, while the socket is still in the cache; so do its replies.
void EpollBackend::onEvent(Socket& s, std::uint32_t events) {
    if (s.fd < 0) return;
    if (events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) s.peerEnding = true;
    if (s.unsent != nullptr && (events & (EPOLLOUT | EPOLLHUP | EPOLLERR))) trySend(s);
    if (s.fd >= 0 && (events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR))) {
        s.readable = true;
        readOn(s);
    }
}

// Reads while receiving is on and input may be waiting: the front end turns receiving off
// when the connection holds enough or has read its share of the turn.
void EpollBackend::readOn(Socket& s) {
    while (s.receiving && s.readable && s.fd >= 0) {
        const ssize_t n = ::recv(s.fd, readArea_.data(), readArea_.size(), 0);
        if (n > 0) {
            const auto got = static_cast<std::size_t>(n);
            if (got < readArea_.size() && !s.peerEnding) s.readable = false;
            events_.received(s, {readArea_.data(), got});
        } else if (n == 0) {
            s.readable = false;
            events_.ended(s);
        } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
            s.readable = false;
        } else if (errno != EINTR) {
            s.readable = false;
            events_.failed(s);
        }
    }
}

// Sends what the socket takes now, or waits for room: EPOLLOUT sends on.
void EpollBackend::send(Socket& s, std::string_view bytes) {
    s.unsent = bytes.data();
    s.unsentSize = static_cast<std::uint32_t>(bytes.size());
    trySend(s);
}

void EpollBackend::trySend(Socket& s) {
    ssize_t n = -1;
    do {
        n = ::send(s.fd, s.unsent, s.unsentSize, MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        // Watched from now on: a client slow to read once is likely to be slow again. The
        // change reports room that came in the meantime.
        if (!s.watchingRoom) {
            s.watchingRoom = true;
            if (s.watched && !control(EPOLL_CTL_MOD, s.fd, inputEvents | EPOLLOUT, &s))
                events_.failed(s);
        }
        return;
    }
    s.unsent = nullptr;
    if (n < 0) return events_.failed(s); // reset: no one to answer
    events_.sent(s, static_cast<std::size_t>(n));
}

} // namespace

static_assert(Backend<EpollBackend>);

std::unique_ptr<Engine> makeEpollEngine(const EngineSetup& setup) {
    auto engine = std::make_unique<FrontEnd<EpollBackend>>(setup);
    if (!engine->ready()) return nullptr;
    return engine;
}

} // namespace http::io
