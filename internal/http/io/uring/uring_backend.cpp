// The io_uring backend (Linux 6.0 and later): one ring per loop. Each connection keeps one
// multishot receive that takes buffers from the loop's provided-buffer ring only when bytes
// arrive, so an idle connection holds no read buffer; every turn ends in one submit-and-wait.
//
// Every request holds its socket open until it completes or the ring is torn down, which the
// kernel does only some time after its process has ended. So no request names the listener
// (the ring polls an epoll instance that watches it, and the loop accepts with accept4: the
// port is free the moment the process has gone), and a stop by SIGTERM or SIGINT shuts the
// connections' sockets down itself (posix/held_sockets.hpp).
//
// A connection is released only once no request names it: its receive, its send, its linger
// timer and its close each count. Closing cancels the receive first, linked to the close. The
// kernel does not always end a multishot receive when its peer resets, and a reset socket
// still hands over everything it had buffered first: once a second the loop asks the kernel
// about connections that may have lost their peer (onTick) and closes those that have.
#include "http/io/front_end.hpp"
#include "http/io/posix/accept.hpp"
#include "http/io/posix/calls.hpp"
#include "http/io/posix/held_sockets.hpp"
#include "http/io/posix/wake_event.hpp"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <liburing.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

namespace http::io {
namespace {

constexpr unsigned submissionEntries = 2048;
constexpr unsigned completionEntries = 8 * submissionEntries;
constexpr unsigned bufferCount = 1024; // a power of two, as the buffer ring wants
constexpr unsigned bufferSize = 2048;
constexpr unsigned short bufferGroup = 0;
constexpr std::size_t bufferBytes = std::size_t{bufferCount} * bufferSize;

// What a completion is about: a connection's pointer with the kind of request in its low bits,
// or the kind alone for the loop's own requests.
enum Op : std::uint64_t {
    Receive = 0,
    Send = 1,
    Close = 2,
    Linger = 3,
    Accept = 4, // the listener has connections waiting
    Wake = 5,
    Pause = 6,
    Ignored = 7, // cancels and timer removals: their outcome shows on the requests they target
    Tick = 8,    // the once-a-second look at quiet connections
};
constexpr std::uint64_t opMask = 15;

constexpr __kernel_timespec asTimespec(std::chrono::milliseconds ms) {
    return {ms.count() / 1000, (ms.count() % 1000) * 1000000};
}
constexpr __kernel_timespec lingerSpec = asTimespec(lingerTime);
constexpr __kernel_timespec pauseSpec = asTimespec(AcceptDecider::pause);
constexpr __kernel_timespec tickSpec = asTimespec(std::chrono::seconds(1));

using posix::failed;

constexpr std::size_t ringBytes(unsigned entries) { return entries * sizeof(io_uring_buf); }

// Maps a provided-buffer ring of `entries` (a power of two) and registers it on `ring` as the
// group receives take their buffers from: liburing 2.3 has no helper that maps one. Its owner
// unmaps it (ringBytes(entries)) once the ring has gone.
platform::Result<io_uring_buf_ring*> registerBufferRing(io_uring& ring, unsigned entries) {
    void* memory = ::mmap(nullptr, ringBytes(entries), PROT_READ | PROT_WRITE,
                          MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (memory == MAP_FAILED) return {nullptr, failed("mmap", errno)};
    io_uring_buf_reg registration{};
    registration.ring_addr = reinterpret_cast<std::uint64_t>(memory);
    registration.ring_entries = entries;
    registration.bgid = bufferGroup;
    const int rc = io_uring_register_buf_ring(&ring, &registration, 0);
    if (rc < 0) {
        ::munmap(memory, ringBytes(entries));
        return {nullptr, failed("io_uring_register_buf_ring", -rc)};
    }
    return {static_cast<io_uring_buf_ring*>(memory), {}};
}

class UringBackend {
  public:
    struct Connection {
        int fd = -1;
        std::uint32_t sent = 0;    // of the bytes being sent
        std::uint16_t quiet = 0;   // ticks since its receive last completed
        std::uint8_t requests = 0; // requests in the kernel that name this connection
        bool receiving = false;    // the multishot receive is armed
        bool cancelling = false;   // ... and a cancel of it is on its way
        bool lingerTimer = false;  // the linger timer is armed
        bool closeStarted = false; // the close is submitted
    };
    using Accepted = int;
    using C = Conn<UringBackend>;
    static constexpr EngineKind kind = EngineKind::Uring;
    static_assert(alignof(C) > opMask, "a connection's pointer leaves room for its tag");

    static void discard(int fd) { ::close(fd); }

    explicit UringBackend(Loop<UringBackend>& loop) : loop_(loop) {}
    UringBackend(const UringBackend&) = delete;
    UringBackend& operator=(const UringBackend&) = delete;

    bool ready() const { return wake_.isOpen(); }
    platform::Error open();
    platform::Error run();
    void tearDown();
    void wake() { wake_.ring(); }

    void listen(Listener& listener);
    void start(C& c, int fd);
    void send(C& c, std::string_view bytes);
    void holdInput(C& c) { cancelReceive(c); }
    void resumeInput(C& c) { renewReceive(c); }
    void linger(C& c);
    void close(C& c);

  private:
    static std::uint64_t tagged(C* c, Op op) { return reinterpret_cast<std::uint64_t>(c) | op; }

    io_uring_sqe* sqe();
    void fail(platform::Error err) {
        if (!failure_) failure_ = std::move(err);
    }
    void complete(const io_uring_cqe& cqe);
    void receive(C& c);
    void renewReceive(C& c);
    void cancelReceive(C& c);
    void onReceived(C& c, const io_uring_cqe& cqe);
    void onSent(C& c, int result);
    void releaseIfDone(C& c);
    void armAccept();
    void onAcceptReady(int result);
    void arm(Op op, const __kernel_timespec& after);
    void armWake();
    void onTick();

    char* bufferAt(unsigned id) { return bufferMemory_ + std::size_t{id} * bufferSize; }
    void giveBack(unsigned id);

    Loop<UringBackend>& loop_;
    io_uring ring_{};
    bool ringOpen_ = false;
    platform::Error failure_; // set once the ring fails: the loop ends after this turn
    // Filled in vain once the ring has failed (its type ends in a flexible array: raw bytes).
    alignas(io_uring_sqe) unsigned char spareSqe_[sizeof(io_uring_sqe)];
    io_uring_buf_ring* buffers_ = nullptr;
    char* bufferMemory_ = nullptr;
    posix::WakeEvent wake_;
    std::uint64_t wakeCount_ = 0; // where the ring reads the wake event's count
    int listenFd_ = -1;
    int acceptReady_ = -1;     // the epoll instance that watches the listener, on the first loop
    unsigned completions_ = 0; // this turn's
};

// The ring and its buffer ring.
platform::Error UringBackend::open() {
    io_uring_params params{};
    params.flags = IORING_SETUP_SINGLE_ISSUER | IORING_SETUP_DEFER_TASKRUN | IORING_SETUP_CQSIZE;
    params.cq_entries = completionEntries;
    int rc = io_uring_queue_init_params(submissionEntries, &ring_, &params);
    if (rc == -EINVAL) {
        // Kernels before 6.1 have no deferred task running.
        params = {};
        params.flags = IORING_SETUP_SINGLE_ISSUER | IORING_SETUP_CQSIZE;
        params.cq_entries = completionEntries;
        rc = io_uring_queue_init_params(submissionEntries, &ring_, &params);
    }
    if (rc < 0) return failed("io_uring_setup", -rc);
    ringOpen_ = true;
    io_uring_register_ring_fd(&ring_); // fewer lookups per enter where it is supported

    auto [buffers, err] = registerBufferRing(ring_, bufferCount);
    if (err) return std::move(err);
    buffers_ = buffers;
    // The buffers are the loop's, not any connection's: mapped in full now, so that memory
    // does not seem to grow with the connections as the ring's rotation reaches each page.
    void* memory = ::mmap(nullptr, bufferBytes, PROT_READ | PROT_WRITE,
                          MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE, -1, 0);
    if (memory == MAP_FAILED) return failed("mmap", errno);
    bufferMemory_ = static_cast<char*>(memory);
    io_uring_buf_ring_init(buffers_);
    for (unsigned id = 0; id < bufferCount; ++id) {
        io_uring_buf_ring_add(buffers_, bufferAt(id), bufferSize, static_cast<unsigned short>(id),
                              io_uring_buf_ring_mask(bufferCount), static_cast<int>(id));
    }
    io_uring_buf_ring_advance(buffers_, bufferCount);
    armWake();
    arm(Tick, tickSpec);
    return {};
}

// Sends what the last turn produced, submits, waits for at least one completion (none while
// sends are queued) and handles every completion there is.
platform::Error UringBackend::run() {
    while (!failure_ && !loop_.stopping()) {
        loop_.turnEnded();
        const int rc = io_uring_submit_and_wait(&ring_, loop_.hasQueued() ? 0 : 1);
        if (rc < 0 && rc != -EINTR && rc != -EAGAIN && rc != -EBUSY && rc != -ETIME) {
            fail(failed("io_uring_enter", -rc));
            break;
        }
        unsigned head = 0;
        unsigned seen = 0;
        completions_ = io_uring_cq_ready(&ring_);
        io_uring_cqe* cqe = nullptr;
        io_uring_for_each_cqe(&ring_, head, cqe) {
            complete(*cqe);
            ++seen;
        }
        io_uring_cq_advance(&ring_, seen);
    }
    return failure_;
}

// Runs once every loop has stopped: liburing maps and unmaps rings with system calls of its own,
// which ThreadSanitizer does not see, so a ring unmapped while another loop maps its own could
// seem to share memory with it. The ring goes first, so that the kernel is done with every
// buffer and socket before they go.
void UringBackend::tearDown() {
    if (ringOpen_) io_uring_queue_exit(&ring_);
    if (buffers_) ::munmap(buffers_, ringBytes(bufferCount));
    if (bufferMemory_) ::munmap(bufferMemory_, bufferBytes);
    if (acceptReady_ >= 0) ::close(acceptReady_);
    for (C* c = loop_.connections(); c != nullptr; c = c->next) {
        if (!c->io.closeStarted) ::close(c->io.fd);
    }
}

io_uring_sqe* UringBackend::sqe() {
    io_uring_sqe* e = io_uring_get_sqe(&ring_);
    // The queue is full: what is in it goes now. The kernel may refuse for a moment while its
    // completions are full (they are read at the end of this turn), but not for ever.
    for (int tries = 0; e == nullptr && !failure_; ++tries) {
        const int rc = io_uring_submit(&ring_);
        if (rc < 0 && rc != -EINTR && rc != -EAGAIN && rc != -EBUSY) {
            fail(failed("io_uring_enter", -rc));
        } else if (tries == 1000) {
            fail("io_uring_enter: the submission queue stays full");
        }
        e = io_uring_get_sqe(&ring_);
    }
    if (e == nullptr) {
        std::memset(spareSqe_, 0, sizeof spareSqe_);
        return reinterpret_cast<io_uring_sqe*>(spareSqe_);
    }
    return e;
}

void UringBackend::complete(const io_uring_cqe& cqe) {
    const std::uint64_t data = cqe.user_data;
    auto* c = reinterpret_cast<C*>(data & ~opMask);
    switch (static_cast<Op>(data & opMask)) {
    case Receive:
        onReceived(*c, cqe);
        return releaseIfDone(*c);
    case Send:
        onSent(*c, cqe.res);
        return releaseIfDone(*c);
    case Close:
        --c->io.requests;
        return releaseIfDone(*c);
    case Linger:
        --c->io.requests;
        c->io.lingerTimer = false;
        if (cqe.res != -ECANCELED) loop_.lingerEnded(*c);
        return releaseIfDone(*c);
    case Accept:
        return onAcceptReady(cqe.res);
    case Wake:
        loop_.woken();
        return armWake();
    case Pause:
        return armAccept();
    case Ignored:
        return;
    case Tick:
        return onTick();
    }
}

void UringBackend::start(C& c, int fd) {
    c.io.fd = fd;
    posix::held_sockets::hold(fd);
    // A client that reset while it waited in the listener's queue: nobody can read a reply, and
    // a receive on a socket closed before it was armed may never complete.
    if (posix::tcpState(fd) == TCP_CLOSE) return loop_.failed(c);
    receive(c);
}

void UringBackend::receive(C& c) {
    io_uring_sqe* e = sqe();
    io_uring_prep_recv_multishot(e, c.io.fd, nullptr, 0, 0);
    e->flags |= IOSQE_BUFFER_SELECT;
    e->buf_group = bufferGroup;
    io_uring_sqe_set_data64(e, tagged(&c, Receive));
    c.io.receiving = true;
    ++c.io.requests;
}

// Receives again unless the connection is done receiving, or holds all the input it may keep
// until its output has gone. A lingering connection keeps reading too, or its close would
// reset the connection.
void UringBackend::renewReceive(C& c) {
    if (c.io.receiving) return;
    if (c.phase == Phase::Lingering || (c.phase == Phase::Open && c.driver.wantsInput())) {
        receive(c);
    }
}

// Ends the receive; its last completion comes with -ECANCELED (or with bytes it took first).
void UringBackend::cancelReceive(C& c) {
    if (!c.io.receiving || c.io.cancelling) return;
    c.io.cancelling = true;
    io_uring_sqe* e = sqe();
    io_uring_prep_cancel64(e, tagged(&c, Receive), 0);
    io_uring_sqe_set_data64(e, Ignored);
}

void UringBackend::giveBack(unsigned id) {
    io_uring_buf_ring_add(buffers_, bufferAt(id), bufferSize, static_cast<unsigned short>(id),
                          io_uring_buf_ring_mask(bufferCount), 0);
    io_uring_buf_ring_advance(buffers_, 1);
}

void UringBackend::onReceived(C& c, const io_uring_cqe& cqe) {
    c.io.quiet = 0;
    if ((cqe.flags & IORING_CQE_F_MORE) == 0) {
        c.io.receiving = false;
        c.io.cancelling = false;
        --c.io.requests;
    }
    if (cqe.res > 0) {
        const unsigned id = cqe.flags >> IORING_CQE_BUFFER_SHIFT;
        loop_.received(c, {bufferAt(id), static_cast<std::size_t>(cqe.res)});
        giveBack(id);
        renewReceive(c); // a multishot receive may end after bytes too (a full completion queue)
    } else if (cqe.res == 0) {
        loop_.ended(c);
    } else if (cqe.res == -ENOBUFS || cqe.res == -ECANCELED) {
        // Every buffer was in use (this turn has given them back), or the receive was ended to
        // hold input back or because the socket was found closed: a new one reads on, or ends
        // at once on a closed socket.
        renewReceive(c);
    } else {
        loop_.failed(c);
    }
}

void UringBackend::send(C& c, std::string_view bytes) {
    io_uring_sqe* e = sqe();
    io_uring_prep_send(e, c.io.fd, bytes.data() + c.io.sent, bytes.size() - c.io.sent,
                       MSG_NOSIGNAL);
    io_uring_sqe_set_data64(e, tagged(&c, Send));
    ++c.io.requests;
}

void UringBackend::onSent(C& c, int result) {
    --c.io.requests;
    if (c.phase != Phase::Open) return;
    if (result < 0) return loop_.failed(c);
    c.io.sent += static_cast<std::uint32_t>(result);
    const std::string_view bytes = c.driver.sendingBytes();
    if (c.io.sent < bytes.size()) return send(c, bytes); // the rest, when there is room
    c.io.sent = 0;
    loop_.sent(c);
}

// Half-closes now, then drops what the client still sends (the receive stays armed) until it
// closes too or lingerTime has passed.
void UringBackend::linger(C& c) {
    ::shutdown(c.io.fd, SHUT_WR);
    // The receive may have ended just before (every buffer in use, or input held back): the
    // input must still be drained, so that the close after the linger does not reset the
    // connection.
    renewReceive(c);
    io_uring_sqe* e = sqe();
    io_uring_prep_timeout(e, const_cast<__kernel_timespec*>(&lingerSpec), 0, 0);
    io_uring_sqe_set_data64(e, tagged(&c, Linger));
    c.io.lingerTimer = true;
    ++c.io.requests;
}

void UringBackend::close(C& c) {
    if (c.io.closeStarted) return;
    c.io.closeStarted = true;
    if (c.io.lingerTimer) {
        io_uring_sqe* e = sqe();
        io_uring_prep_timeout_remove(e, tagged(&c, Linger), 0);
        io_uring_sqe_set_data64(e, Ignored);
    }
    if (c.io.receiving) {
        io_uring_sqe* e = sqe();
        io_uring_prep_cancel64(e, tagged(&c, Receive), 0);
        // The close must run whether or not the cancel found the receive still there.
        e->flags |= IOSQE_IO_HARDLINK;
        io_uring_sqe_set_data64(e, Ignored);
    }
    posix::held_sockets::release(c.io.fd);
    io_uring_sqe* e = sqe();
    io_uring_prep_close(e, c.io.fd);
    io_uring_sqe_set_data64(e, tagged(&c, Close));
    ++c.io.requests;
}

void UringBackend::releaseIfDone(C& c) {
    if (c.io.closeStarted && c.io.requests == 0) loop_.released(c);
}

void UringBackend::listen(Listener& listener) {
    listenFd_ = listener.handle();
    if (platform::Error err = posix::makeNonBlocking(listenFd_)) return fail(std::move(err));
    acceptReady_ = ::epoll_create1(EPOLL_CLOEXEC);
    epoll_event watch{};
    watch.events = EPOLLIN;
    if (acceptReady_ < 0 || ::epoll_ctl(acceptReady_, EPOLL_CTL_ADD, listenFd_, &watch) != 0) {
        return fail(failed("epoll", errno));
    }
    armAccept();
}

// Asks to hear once the listener has a connection waiting: a one-shot poll of the epoll
// instance, which completes at once if one is waiting already.
void UringBackend::armAccept() {
    io_uring_sqe* e = sqe();
    io_uring_prep_poll_add(e, acceptReady_, POLLIN);
    io_uring_sqe_set_data64(e, Accept);
}

// Accepts the turn's share of what is waiting; what is left makes the next poll complete at
// once.
void UringBackend::onAcceptReady(int result) {
    if (result == -ECANCELED) return; // stopped
    if (result < 0) return fail(failed("poll", -result));
    const int share = acceptShare(static_cast<int>(completions_));
    switch (posix::acceptWaiting(listenFd_, loop_, SOCK_CLOEXEC, share)) {
    case AfterAcceptFailure::Retry:
        return armAccept();
    case AfterAcceptFailure::RetryAfterPause:
        return arm(Pause, pauseSpec);
    case AfterAcceptFailure::Stop:
        return;
    }
}

void UringBackend::arm(Op op, const __kernel_timespec& after) {
    io_uring_sqe* e = sqe();
    io_uring_prep_timeout(e, const_cast<__kernel_timespec*>(&after), 0, 0);
    io_uring_sqe_set_data64(e, op);
}

void UringBackend::armWake() {
    io_uring_sqe* e = sqe();
    io_uring_prep_read(e, wake_.fd(), &wakeCount_, sizeof wakeCount_, 0);
    io_uring_sqe_set_data64(e, Wake);
}

// Asks the kernel for the TCP state of connections that may have lost their peer: those in the
// middle of a request that received bytes during the last second (a client streaming a long
// head or body), and those whose receive has been quiet, after 1, 2, 4, 8 and 16 quiet seconds,
// then every 16, so that a long-idle connection costs one look in 16 s. One whose peer reset
// is closed at once: nobody can read a reply, and the kernel would otherwise hand over all it
// had buffered first. One whose peer closed gets a fresh receive, which reads what is left and
// then ends, so that complete requests before the end are still answered.
void UringBackend::onTick() {
    for (C* c = loop_.connections(); c != nullptr; c = c->next) {
        if (c->phase != Phase::Open || !c->io.receiving || c->io.cancelling) continue;
        const bool streaming = c->io.quiet == 0 && c->driver.midRequest();
        const unsigned quiet = ++c->io.quiet;
        if (!streaming && (quiet & (quiet - 1)) != 0 && quiet % 16 != 0) continue;
        const std::uint8_t state = posix::tcpState(c->io.fd);
        if (state == TCP_CLOSE) {
            loop_.failed(*c);
        } else if (state == TCP_CLOSE_WAIT && !streaming) {
            cancelReceive(*c);
        }
    }
    arm(Tick, tickSpec);
}

// Whether the system grants what the loops need: a ring (6.0 or later, io_uring not refused)
// with a provided-buffer ring registered on it. A seccomp profile may refuse either call.
bool uringGranted() {
    io_uring probe{};
    io_uring_params params{};
    params.flags = IORING_SETUP_SINGLE_ISSUER;
    if (io_uring_queue_init_params(4, &probe, &params) < 0) return false;
    const auto [buffers, err] = registerBufferRing(probe, 1);
    io_uring_queue_exit(&probe);
    if (buffers) ::munmap(buffers, ringBytes(1));
    return !err;
}

} // namespace

std::unique_ptr<Engine> makeUringEngine(const EngineSetup& setup) {
    // The rings are made by their own threads, which alone may submit to them; this one only
    // asks whether the system grants what they need.
    if (!uringGranted()) return nullptr;
    posix::held_sockets::install();
    auto engine = std::make_unique<FrontEnd<UringBackend>>(setup);
    if (!engine->ready()) return nullptr;
    return engine;
}

} // namespace http::io
