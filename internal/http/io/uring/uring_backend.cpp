// The io_uring backend (Linux 6.0 and later): one ring per loop. Each connection keeps one
// multishot receive that takes buffers from the loop's provided-buffer ring only when bytes
// arrive, so an idle connection holds no read buffer; every turn ends in one submit-and-wait.
// Until a connection has a request in the ring, it is written and closed with plain calls, as
// the epoll backend does: a click's connection, answered and closed as soon as it is taken in,
// costs the ring nothing.
//
// Every request holds its socket open until it completes or the ring is torn down, which the
// kernel does only some time after its process has ended. So no request names the listener
// (the ring polls an epoll instance that watches it, and the loop accepts with accept4: the
// port is free the moment the process has gone), and a stop by SIGTERM or SIGINT shuts the
// connections' sockets down itself (posix/held_sockets.hpp).
//
// A socket is released only once no request names it: its receive, its send and its close
// each count. Closing cancels the receive first, linked to the close.
//
// A connection that stays open (not one that only lingers before its close) is also put in the
// ring's file table when its receive is first armed, and its receives and sends name it there:
// the kernel then need not look its descriptor up for each of them. Its close takes it out of
// the table, and only then closes the descriptor. A loop has a fixed number of places in the
// table; connections past them are named by their descriptors alone.
//
// A turn's wait ends at its deadline through one timeout request that stays in the ring and is
// moved only when the deadline moves (twice a second under steady load): a wait given a timeout
// of its own makes the kernel set a timer up and take it down every time it sleeps, which under
// load is most turns.
//
// The kernel does not always end a multishot receive when its peer resets, so this backend has
// the front end probe its peers (probesPeers).
#include "http/io/front_end.hpp"
#include "http/io/posix/accept.hpp"
#include "http/io/posix/calls.hpp"
#include "http/io/posix/held_sockets.hpp"
#include "http/io/posix/wake_event.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <liburing.h>
#include <limits>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace http::io {
namespace {

constexpr unsigned submissionEntries = 2048;
constexpr unsigned completionEntries = 8 * submissionEntries;
constexpr unsigned bufferCount = 1024; // a power of two, as the buffer ring wants
constexpr unsigned bufferSize = 2048;
constexpr unsigned short bufferGroup = 0;
constexpr std::size_t bufferBytes = std::size_t{bufferCount} * bufferSize;
// Places in a loop's file table, or fewer under a lower open-file limit (the kernel refuses a
// table larger than the limit). The kernel keeps 8 bytes or so for each.
constexpr unsigned fileSlots = 4096;
using Slot = std::int16_t;
static_assert(fileSlots <= std::numeric_limits<Slot>::max());

// What a completion is about: a socket's address with the kind of request in its low bits, or
// the kind alone for the loop's own requests.
enum Op : std::uint64_t {
    Receive = 0,
    Send = 1,
    Close = 2,
    Accept = 3, // the listener has connections waiting
    Wake = 4,
    Ignored = 5, // cancels: their outcome shows on the requests they target
    Timer = 6,   // the turn's deadline has come, or the timeout was taken out
};
constexpr std::uint64_t opMask = 15;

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

struct alignas(16) UringSocket {
    int fd = -1;
    Slot slot = -1;            // its place in the ring's file table, if it has one
    std::uint8_t requests = 0; // requests in the kernel that name this socket
    bool receiving = false;    // reports what arrives
    bool armed = false;        // the multishot receive is in the kernel
    bool cancelling = false;   // ... and a cancel of it is on its way
    bool closing = false;      // closed, or the close is submitted
    bool emptied = false;      // the last read or receive left nothing in the socket
    bool starting = false;     // start() is answering what its read found
    bool halfClosed = false;   // its sending side is shut: it only lingers
};
static_assert(sizeof(UringSocket) == 16, "an idle connection's share stays one 16-byte unit");

class UringBackend {
  public:
    using Socket = UringSocket;
    using Accepted = int;
    static constexpr EngineKind kind = EngineKind::Uring;
    static constexpr bool probesPeers = true;
    static_assert(alignof(Socket) > opMask, "a socket's address leaves room for its tag");

    static void drop(int fd) { ::close(fd); }

    UringBackend(Events<UringBackend>& events, std::span<char> readArea)
        : events_(events), readArea_(readArea) {}
    UringBackend(const UringBackend&) = delete;
    UringBackend& operator=(const UringBackend&) = delete;

    bool ready() const { return wake_.isOpen(); }
    platform::Error open();
    platform::Error runTurn(Deadline deadline);
    void wake() { wake_.ring(); }

    platform::Error listen(Listener& listener);
    void accept(bool on) {
        accepting_ = on;
        if (on && !acceptArmed_) armAccept();
    }
    void start(Socket& s, int fd);
    void receive(Socket& s, bool on);
    void send(Socket& s, std::string_view bytes);
    // While the receive stays armed and the last read or completion left the socket empty,
    // whatever arrives since is the receive's to take: nothing is there to read. Nor while
    // start() answers what a read that emptied the socket found, a moment ago.
    std::ptrdiff_t readNow(Socket& s, std::span<char> area) {
        if (s.emptied && (s.starting || (s.armed && !s.cancelling))) return -1;
        return ::recv(s.fd, area.data(), area.size(), MSG_DONTWAIT);
    }
    void shutdownWrite(Socket& s) {
        s.halfClosed = true;
        ::shutdown(s.fd, SHUT_WR);
    }
    Peer probe(Socket& s) { return posix::peer(s.fd); }
    void close(Socket& s);
    void reset(Socket& s) {
        posix::dropUnsentOnClose(s.fd);
        close(s);
    }
    void tearDown();
    void abandon(Socket& s) { ::close(s.fd); }

  private:
    static std::uint64_t tagged(Socket* s, Op op) {
        return reinterpret_cast<std::uint64_t>(s) | op;
    }

    io_uring_sqe* sqe();
    void complete(const io_uring_cqe& cqe);
    void arm(Socket& s);
    void cancel(Socket& s);
    void onReceived(Socket& s, const io_uring_cqe& cqe);
    void onSent(Socket& s, int result);
    void releaseIfDone(Socket& s) {
        if (s.closing && s.requests == 0) events_.released(s);
    }
    void armAccept();
    void onAcceptReady(int result);
    void armWake();
    void setTimer(Deadline at);
    void fillBuffers();
    void registerFileSlots();
    // How a request names `s`: by its place in the file table where it has one.
    static void name(io_uring_sqe* e, const Socket& s) {
        if (s.slot < 0) return;
        e->fd = s.slot;
        e->flags |= IOSQE_FIXED_FILE;
    }
    void takeSlot(Socket& s);
    void dropSlot(Socket& s);

    char* bufferAt(unsigned id) { return bufferMemory_ + std::size_t{id} * bufferSize; }
    void giveBack(unsigned id);

    Events<UringBackend>& events_;
    std::span<char> readArea_; // where start() reads what came with a connection
    io_uring ring_{};
    bool ringOpen_ = false;
    platform::Error failure_; // set once the ring fails: the loop ends after this turn
    // Filled in vain once the ring has failed (its type ends in a flexible array: raw bytes).
    alignas(io_uring_sqe) unsigned char spareSqe_[sizeof(io_uring_sqe)];
    io_uring_buf_ring* buffers_ = nullptr;
    char* bufferMemory_ = nullptr;
    bool buffersFilled_ = false;  // every page of the buffers is in memory
    std::vector<Slot> freeSlots_; // places in the file table that no socket holds
    posix::WakeEvent wake_;
    std::uint64_t wakeCount_ = 0; // where the ring reads the wake event's count
    int listenFd_ = -1;
    int acceptReady_ = -1; // the epoll instance that watches the listener, on the first loop
    bool accepting_ = false;
    bool acceptArmed_ = false;
    // When the timeout in the ring ends, noDeadline while there is none: the kernel reads
    // timerAt_ when the request that sets it is submitted.
    Deadline timerEnds_ = noDeadline;
    __kernel_timespec timerAt_{};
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
    // Mapped now, filled in before the loop serves (fillBuffers).
    void* memory =
        ::mmap(nullptr, bufferBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (memory == MAP_FAILED) return failed("mmap", errno);
    bufferMemory_ = static_cast<char*>(memory);
    io_uring_buf_ring_init(buffers_);
    for (unsigned id = 0; id < bufferCount; ++id) {
        io_uring_buf_ring_add(buffers_, bufferAt(id), bufferSize, static_cast<unsigned short>(id),
                              io_uring_buf_ring_mask(bufferCount), static_cast<int>(id));
    }
    io_uring_buf_ring_advance(buffers_, bufferCount);
    registerFileSlots();
    armWake();
    return {};
}

// Without a file table the loop names every socket by its descriptor, as it does those that
// find the table full.
void UringBackend::registerFileSlots() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
    const auto slots = static_cast<unsigned>(std::min<rlim_t>(fileSlots, limit.rlim_cur));
    if (slots == 0 || io_uring_register_files_sparse(&ring_, slots) != 0) return;
    freeSlots_.reserve(slots);
    for (unsigned slot = slots; slot-- > 0;)
        freeSlots_.push_back(static_cast<Slot>(slot));
}

// Puts `s` in the file table, ahead of the request about to name it there. The update runs when
// it is submitted, before the requests after it; should it fail, they fail for want of the
// socket, and the connection with them. Its completion is posted only then.
void UringBackend::takeSlot(Socket& s) {
    s.slot = freeSlots_.back();
    freeSlots_.pop_back();
    io_uring_sqe* e = sqe();
    io_uring_prep_files_update(e, &s.fd, 1, s.slot);
    e->flags |= IOSQE_CQE_SKIP_SUCCESS;
    io_uring_sqe_set_data64(e, Ignored);
}

// Takes `s` out of the file table. The removal is submitted ahead of whatever later puts
// another socket in its place, and runs first.
void UringBackend::dropSlot(Socket& s) {
    io_uring_sqe* e = sqe();
    io_uring_prep_close_direct(e, static_cast<unsigned>(s.slot));
    e->flags |= IOSQE_CQE_SKIP_SUCCESS;
    io_uring_sqe_set_data64(e, Ignored);
    freeSlots_.push_back(s.slot);
    s.slot = -1;
}

// The buffers are the loop's, not any connection's: every page is brought in before the loop
// serves, so that memory does not seem to grow with the connections as the ring's rotation
// reaches each page. Not while the loop opens: on a virtual machine a first touch of a page is
// dear, and many loops filling their buffers at once, while the threads for the others were
// still being made, kept the accepting loop from serving for 11 ms with 15 loops (2 ms with one).
void UringBackend::fillBuffers() {
    buffersFilled_ = true;
    if (::madvise(bufferMemory_, bufferBytes, MADV_POPULATE_WRITE) == 0) return;
    const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    for (std::size_t at = 0; at < bufferBytes; at += page) // kernels before 5.14
        bufferMemory_[at] = 0;
}

// Submits what the turn so far has prepared, waits for a completion until the deadline, and
// handles every completion there is. A deadline of the clock's epoch asks for no wait at all.
platform::Error UringBackend::runTurn(Deadline deadline) {
    if (!buffersFilled_) fillBuffers();
    int rc = 0;
    io_uring_cqe* first = nullptr;
    if (deadline == Deadline{}) {
        __kernel_timespec none{};
        rc = io_uring_submit_and_wait_timeout(&ring_, &first, 1, &none, nullptr);
    } else {
        // A deadline the timeout already ends at, or none at all, leaves the ring's timeout be:
        // one that ends early costs a wake-up with nothing to do.
        if (deadline != noDeadline && deadline != timerEnds_) setTimer(deadline);
        rc = io_uring_submit_and_wait(&ring_, 1);
    }
    if (rc < 0 && rc != -EINTR && rc != -EAGAIN && rc != -EBUSY && rc != -ETIME) {
        return failed("io_uring_enter", -rc);
    }
    unsigned head = 0;
    unsigned seen = 0;
    io_uring_cqe* cqe = nullptr;
    io_uring_for_each_cqe(&ring_, head, cqe) {
        complete(*cqe);
        ++seen;
    }
    io_uring_cq_advance(&ring_, seen);
    return std::move(failure_);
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
}

io_uring_sqe* UringBackend::sqe() {
    io_uring_sqe* e = io_uring_get_sqe(&ring_);
    // The queue is full: what is in it goes now. The kernel may refuse for a moment while its
    // completions are full (they are read at the end of this turn), but not for ever.
    for (int tries = 0; e == nullptr && !failure_; ++tries) {
        const int rc = io_uring_submit(&ring_);
        if (rc < 0 && rc != -EINTR && rc != -EAGAIN && rc != -EBUSY) {
            failure_ = failed("io_uring_enter", -rc);
        } else if (tries == 1000) {
            failure_ = "io_uring_enter: the submission queue stays full";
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
    auto* s = reinterpret_cast<Socket*>(data & ~opMask);
    switch (static_cast<Op>(data & opMask)) {
    case Receive:
        onReceived(*s, cqe);
        return releaseIfDone(*s);
    case Send:
        onSent(*s, cqe.res);
        return releaseIfDone(*s);
    case Close:
        // The socket's place in the file table is free; its descriptor goes now.
        if (s->slot >= 0) {
            freeSlots_.push_back(s->slot);
            s->slot = -1;
            ::close(s->fd);
            s->fd = -1;
        }
        --s->requests;
        return releaseIfDone(*s);
    case Accept:
        return onAcceptReady(cqe.res);
    case Wake:
        events_.woken();
        return armWake();
    case Timer:
        // Ended (-ETIME) or, when the ring goes, cancelled: the next wait sets it again.
        timerEnds_ = noDeadline;
        return;
    case Ignored:
        return;
    }
}

// What the client sent is read at once and answered in this turn. That read also tells a client
// that reset while it waited in the listener's queue apart (one that reset after sending is left
// to the peer probe): nobody can read a reply, and a receive armed on its socket may never
// complete. Then the receive is armed, unless the reply closed the connection.
void UringBackend::start(Socket& s, int fd) {
    s.fd = fd;
    s.receiving = true;
    posix::held_sockets::hold(fd);
    const ssize_t n = ::recv(fd, readArea_.data(), readArea_.size(), MSG_DONTWAIT);
    if (n > 0) {
        s.emptied = static_cast<std::size_t>(n) < readArea_.size();
        s.starting = true;
        events_.received(s, {readArea_.data(), static_cast<std::size_t>(n)});
        s.starting = false;
    } else if (n == 0) {
        return events_.ended(s);
    } else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
        return events_.failed(s);
    }
    if (s.receiving && !s.armed && !s.closing) arm(s);
}

// A receive turned off is cancelled; turned on before the cancel has ended it, it is armed
// again once it has.
void UringBackend::receive(Socket& s, bool on) {
    s.receiving = on;
    if (!on) return cancel(s);
    if (!s.armed) arm(s);
}

void UringBackend::arm(Socket& s) {
    // A connection that only lingers until its close is not worth a place.
    if (s.slot < 0 && !s.halfClosed && !freeSlots_.empty()) takeSlot(s);
    io_uring_sqe* e = sqe();
    io_uring_prep_recv_multishot(e, s.fd, nullptr, 0, 0);
    name(e, s);
    e->flags |= IOSQE_BUFFER_SELECT;
    e->buf_group = bufferGroup;
    io_uring_sqe_set_data64(e, tagged(&s, Receive));
    s.armed = true;
    ++s.requests;
}

// Ends the receive; its last completion comes with -ECANCELED (or with bytes it took first).
void UringBackend::cancel(Socket& s) {
    if (!s.armed || s.cancelling) return;
    s.cancelling = true;
    io_uring_sqe* e = sqe();
    io_uring_prep_cancel64(e, tagged(&s, Receive), 0);
    io_uring_sqe_set_data64(e, Ignored);
}

void UringBackend::giveBack(unsigned id) {
    io_uring_buf_ring_add(buffers_, bufferAt(id), bufferSize, static_cast<unsigned short>(id),
                          io_uring_buf_ring_mask(bufferCount), 0);
    io_uring_buf_ring_advance(buffers_, 1);
}

// A multishot receive may end after bytes too (a full completion queue), or for want of a free
// buffer (this turn gives them back), or cancelled: if receiving is still on, it is armed again,
// which also reads on to the end on a socket whose peer has finished.
void UringBackend::onReceived(Socket& s, const io_uring_cqe& cqe) {
    if ((cqe.flags & IORING_CQE_F_MORE) == 0) {
        s.armed = false;
        s.cancelling = false;
        --s.requests;
    }
    if (s.closing) {
        if (cqe.flags & IORING_CQE_F_BUFFER) giveBack(cqe.flags >> IORING_CQE_BUFFER_SHIFT);
        return;
    }
    // Not after a receive that ran out of buffers: what it could not take is still there.
    s.emptied = cqe.res > 0 && (cqe.flags & IORING_CQE_F_SOCK_NONEMPTY) == 0;
    if (cqe.res > 0) {
        const unsigned id = cqe.flags >> IORING_CQE_BUFFER_SHIFT;
        events_.received(s, {bufferAt(id), static_cast<std::size_t>(cqe.res)});
        giveBack(id);
    } else if (cqe.res == 0) {
        return events_.ended(s);
    } else if (cqe.res != -ENOBUFS && cqe.res != -ECANCELED) {
        return events_.failed(s);
    }
    if (s.receiving && !s.armed && !s.closing) arm(s);
}

// A socket that no request in the kernel names yet, as when a new connection's first request is
// answered inside start(), is written at once, as the epoll backend writes: a reply that closes
// costs no request in the ring then. Otherwise, or for what the socket would not take, the ring
// sends, behind whatever it sends already.
void UringBackend::send(Socket& s, std::string_view bytes) {
    if (s.requests == 0) {
        const ssize_t n = ::send(s.fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n >= 0) return events_.sent(s, static_cast<std::size_t>(n));
        if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return events_.failed(s);
    }
    io_uring_sqe* e = sqe();
    io_uring_prep_send(e, s.fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    name(e, s);
    io_uring_sqe_set_data64(e, tagged(&s, Send));
    ++s.requests;
}

void UringBackend::onSent(Socket& s, int result) {
    --s.requests;
    if (s.closing) return;
    if (result < 0) return events_.failed(s);
    events_.sent(s, static_cast<std::size_t>(result));
}

// A socket that no request names is closed at once; otherwise the ring closes it after its
// receive is cancelled.
void UringBackend::close(Socket& s) {
    s.closing = true;
    s.receiving = false;
    posix::held_sockets::release(s.fd);
    if (s.requests == 0) {
        if (s.slot >= 0) dropSlot(s);
        ::close(s.fd);
        s.fd = -1;
        return events_.released(s);
    }
    if (s.armed) {
        io_uring_sqe* e = sqe();
        io_uring_prep_cancel64(e, tagged(&s, Receive), 0);
        // The close must run whether or not the cancel found the receive still there.
        e->flags |= IOSQE_IO_HARDLINK;
        io_uring_sqe_set_data64(e, Ignored);
    }
    io_uring_sqe* e = sqe();
    if (s.slot >= 0) {
        io_uring_prep_close_direct(e, static_cast<unsigned>(s.slot));
    } else {
        io_uring_prep_close(e, s.fd);
    }
    io_uring_sqe_set_data64(e, tagged(&s, Close));
    ++s.requests;
}

platform::Error UringBackend::listen(Listener& listener) {
    fillBuffers(); // before the first connection, while the other loops wait (front_end.hpp)
    listenFd_ = listener.handle();
    if (platform::Error err = posix::makeNonBlocking(listenFd_)) return err;
    acceptReady_ = ::epoll_create1(EPOLL_CLOEXEC);
    epoll_event watch{};
    watch.events = EPOLLIN;
    if (acceptReady_ < 0 || ::epoll_ctl(acceptReady_, EPOLL_CTL_ADD, listenFd_, &watch) != 0) {
        return failed("epoll", errno);
    }
    return {};
}

// Asks to hear once the listener has a connection waiting: a one-shot poll of the epoll
// instance, which completes at once if one is waiting already.
void UringBackend::armAccept() {
    io_uring_sqe* e = sqe();
    io_uring_prep_poll_add(e, acceptReady_, POLLIN);
    io_uring_sqe_set_data64(e, Accept);
    acceptArmed_ = true;
}

// Accepts while accepting stays on; what is left makes the next poll complete at once.
void UringBackend::onAcceptReady(int result) {
    acceptArmed_ = false;
    if (result == -ECANCELED) return; // stopped
    if (result < 0) {
        failure_ = failed("poll", -result);
        return;
    }
    posix::acceptWhile(listenFd_, SOCK_CLOEXEC, accepting_, events_);
    if (accepting_) armAccept();
}

// Sets the ring's timeout to end at `at` on CLOCK_MONOTONIC, the steady clock's: a new timeout,
// or the one in the ring moved. A move that finds it has just ended fails, and is left to fail:
// that end wakes this turn's wait, and the next turn sets a new one.
void UringBackend::setTimer(Deadline at) {
    const auto ns =
        std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch()).count();
    timerAt_ = {ns / 1'000'000'000, ns % 1'000'000'000};
    const bool armed = timerEnds_ != noDeadline;
    timerEnds_ = at;
    io_uring_sqe* e = sqe();
    if (armed) {
        io_uring_prep_timeout_update(e, &timerAt_, Timer, IORING_TIMEOUT_ABS);
        e->flags |= IOSQE_CQE_SKIP_SUCCESS;
        io_uring_sqe_set_data64(e, Ignored);
        return;
    }
    io_uring_prep_timeout(e, &timerAt_, 0, IORING_TIMEOUT_ABS);
    io_uring_sqe_set_data64(e, Timer);
}

void UringBackend::armWake() {
    io_uring_sqe* e = sqe();
    io_uring_prep_read(e, wake_.fd(), &wakeCount_, sizeof wakeCount_, 0);
    io_uring_sqe_set_data64(e, Wake);
}

// Whether the system grants what the loops need: a ring (6.0 or later, io_uring not refused)
// with a provided-buffer ring registered on it, that runs what is submitted to it. A seccomp
// profile may refuse any one of these calls.
bool uringGranted() {
    io_uring probe{};
    io_uring_params params{};
    params.flags = IORING_SETUP_SINGLE_ISSUER;
    if (io_uring_queue_init_params(4, &probe, &params) < 0) return false;
    const auto [buffers, err] = registerBufferRing(probe, 1);
    bool granted = !err;
    if (granted) {
        io_uring_prep_nop(io_uring_get_sqe(&probe));
        io_uring_cqe* cqe = nullptr;
        granted = io_uring_submit_and_wait(&probe, 1) == 1 && io_uring_peek_cqe(&probe, &cqe) == 0;
    }
    io_uring_queue_exit(&probe);
    if (buffers) ::munmap(buffers, ringBytes(1));
    return granted;
}

} // namespace

static_assert(Backend<UringBackend>);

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
