// The Linux engine: one io_uring per I/O thread. The first loop accepts and hands every other
// accepted socket to the next loop in turn. Each connection keeps one multishot receive that
// takes buffers from the loop's provided-buffer ring only when bytes arrive, so an idle
// connection holds no read buffer; replies to everything received in one turn leave in one
// send; every turn ends in one submit-and-wait.
//
// No request in the ring names the listening socket: a request holds its socket open, and the
// kernel tears a ring down only some time after its process has ended, so a pending accept
// would keep the port taken (and accepting) after a stop. The ring polls an epoll instance
// that watches the listener instead, and the loop accepts with accept4 until none is left.
//
// A connection is freed only once no request in the kernel names it: its receive, its send,
// its linger timer and its close each count. Closing cancels the receive first, linked to the
// close, since a pending receive keeps the socket open behind its descriptor. The kernel does
// not always end a multishot receive when its peer resets: once a second the loop asks the
// kernel about connections that have been quiet, and renews the receive of one whose socket is
// closed, which then ends at once like any receive on a closed socket. For the same reason a
// stop by SIGTERM or SIGINT shuts the connections' sockets down itself (held_sockets.hpp).
#include "http/io/connection_driver.hpp"
#include "http/io/engine.hpp"
#include "http/io/uring/held_sockets.hpp"

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <liburing.h>
#include <mutex>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <thread>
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
// Accepted in one go before the loop serves its connections again.
constexpr int acceptBudget = 64;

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

struct alignas(opMask + 1) Connection {
    Connection(int socket, const Router& router) : driver(router), fd(socket) {}

    ConnectionDriver driver;
    Connection* prev = nullptr; // every open connection of the loop, to free them at the end
    Connection* next = nullptr;
    int fd;
    std::uint32_t sent = 0;    // of the bytes being sent
    std::uint16_t quiet = 0;   // ticks since its receive last completed
    std::uint8_t requests = 0; // requests in the kernel that name this connection, or queued
    bool receiving = false;    // the multishot receive is armed
    bool cancelling = false;   // ... and a cancel of it is on its way
    bool queued = false;       // its send starts at the end of this turn
    bool closing = false;      // no more orders: what arrives is dropped
    bool lingering = false;    // half-closed, the linger timer runs
    bool closeStarted = false; // the close is submitted
};

std::uint64_t tagged(Connection* c, Op op) { return reinterpret_cast<std::uint64_t>(c) | op; }

class UringEngine;

class UringLoop {
  public:
    UringLoop(UringEngine& engine, bool accepts);
    UringLoop(const UringLoop&) = delete;
    UringLoop& operator=(const UringLoop&) = delete;
    ~UringLoop();

    // Runs on the loop's own thread, which alone may submit to its ring.
    // Returns "" or the failure that ended the loop.
    std::string run();
    // Closes the ring and every connection left, once every loop's run() has returned.
    void tearDown();
    // Hands an accepted socket over from another loop's thread.
    void post(int fd);
    void wake();

    bool ready() const { return wakeFd_ >= 0; }

  private:
    std::string open();
    void turn();
    void complete(const io_uring_cqe& cqe);
    io_uring_sqe* sqe();
    void fail(std::string failure);

    void start(int fd);
    void receive(Connection& c);
    void renewReceive(Connection& c);
    void cancelReceive(Connection& c);
    void onReceived(Connection& c, const io_uring_cqe& cqe);
    void act(Connection& c, Then then);
    void startSend(Connection& c);
    void onSent(Connection& c, int result);
    void linger(Connection& c);
    void onLingerEnded(Connection& c);
    void close(Connection& c);
    void release(Connection& c);

    void armAccept();
    void onAcceptReady(int result);
    bool acceptFailed(std::error_code ec);
    void handOff(int fd);
    void armWake();
    void onWake();
    void armTick();
    void onTick();

    char* bufferAt(unsigned id) { return bufferMemory_ + std::size_t{id} * bufferSize; }
    void giveBack(unsigned id);

    UringEngine& engine_;
    const bool accepts_;
    io_uring ring_{};
    bool ringOpen_ = false;
    std::string failure_;   // set once the ring fails: the loop ends after this turn
    // Filled in vain once the ring has failed (its type ends in a flexible array: raw bytes).
    alignas(io_uring_sqe) unsigned char spareSqe_[sizeof(io_uring_sqe)];
    int acceptReady_ = -1;  // the epoll instance that watches the listener, on the first loop
    io_uring_buf_ring* buffers_ = nullptr;
    char* bufferMemory_ = nullptr;
    std::size_t buffersMapped_ = 0;
    int wakeFd_ = -1;
    std::uint64_t wakeCount_ = 0;
    std::mutex handedLock_;
    std::vector<int> handed_; // accepted sockets posted by the first loop
    std::vector<int> taking_;
    std::vector<Connection*> toSend_; // connections whose replies leave at the end of this turn
    Connection* connections_ = nullptr;
    ThreadScratch scratch_;
};

class UringEngine final : public Engine {
  public:
    explicit UringEngine(const EngineSetup& setup) : setup_(setup) {
        for (unsigned i = 0; i < setup.threads; ++i)
            loops_.push_back(std::make_unique<UringLoop>(*this, i == 0));
    }

    bool ready() const {
        for (const auto& loop : loops_)
            if (!loop->ready()) return false;
        return true;
    }

    EngineKind kind() const override { return EngineKind::Uring; }

    std::string serve(Listener listener, AcceptDecider& accepts) override {
        listener_ = std::move(listener);
        listenFd_ = listener_.handle();
        accepts_ = &accepts;
        // Accepting runs until the listener has nothing left, so it must not block.
        const int flags = ::fcntl(listenFd_, F_GETFL);
        if (flags < 0 || ::fcntl(listenFd_, F_SETFL, flags | O_NONBLOCK) < 0) {
            return "fcntl: " + std::string(std::strerror(errno));
        }
        std::vector<std::string> failures(loops_.size());
        std::vector<std::thread> threads;
        for (std::size_t i = 1; i < loops_.size(); ++i)
            threads.emplace_back([this, i, &failures] { failures[i] = loops_[i]->run(); });
        failures[0] = loops_[0]->run();
        stop();
        for (auto& thread : threads)
            thread.join();
        for (auto& loop : loops_)
            loop->tearDown();
        listener_ = Listener(); // closed
        for (const std::string& failure : failures)
            if (!failure.empty()) return failure;
        return {};
    }

    void stop() override {
        stopping_.store(true, std::memory_order_release);
        for (auto& loop : loops_)
            loop->wake();
    }

    bool stopping() const { return stopping_.load(std::memory_order_acquire); }
    const Router& router() const { return setup_.router; }
    int listenFd() const { return listenFd_; }
    AcceptDecider& accepts() { return *accepts_; }
    std::error_code acceptFault() const {
        return setup_.acceptFault ? setup_.acceptFault() : std::error_code();
    }
    // The loop that takes the next accepted socket.
    UringLoop& nextLoop() {
        UringLoop& loop = *loops_[next_];
        next_ = (next_ + 1) % loops_.size();
        return loop;
    }

  private:
    EngineSetup setup_;
    std::vector<std::unique_ptr<UringLoop>> loops_;
    Listener listener_;
    std::atomic<bool> stopping_{false};
    int listenFd_ = -1;
    AcceptDecider* accepts_ = nullptr;
    std::size_t next_ = 0;
};

UringLoop::UringLoop(UringEngine& engine, bool accepts) : engine_(engine), accepts_(accepts) {
    wakeFd_ = ::eventfd(0, EFD_CLOEXEC);
    toSend_.reserve(1024);
}

UringLoop::~UringLoop() {
    if (wakeFd_ >= 0) ::close(wakeFd_);
}

void UringLoop::wake() {
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(wakeFd_, &one, sizeof one);
}

void UringLoop::post(int fd) {
    {
        const std::lock_guard lock(handedLock_);
        handed_.push_back(fd);
    }
    wake();
}

// The ring and its buffer ring. liburing 2.3 has no helper that maps a buffer ring: it is
// mapped here and registered.
std::string UringLoop::open() {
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
    if (rc < 0) return "io_uring_setup: " + std::string(std::strerror(-rc));
    ringOpen_ = true;
    io_uring_register_ring_fd(&ring_); // fewer lookups per enter where it is supported

    buffersMapped_ = bufferCount * sizeof(io_uring_buf);
    void* ringMemory =
        ::mmap(nullptr, buffersMapped_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (ringMemory == MAP_FAILED) return "mmap: " + std::string(std::strerror(errno));
    buffers_ = static_cast<io_uring_buf_ring*>(ringMemory);
    io_uring_buf_reg registration{};
    registration.ring_addr = reinterpret_cast<std::uint64_t>(ringMemory);
    registration.ring_entries = bufferCount;
    registration.bgid = bufferGroup;
    rc = io_uring_register_buf_ring(&ring_, &registration, 0);
    if (rc < 0) return "io_uring_register_buf_ring: " + std::string(std::strerror(-rc));
    // The buffers are the loop's, not any connection's: mapped in full now, so that memory
    // does not seem to grow with the connections as the ring's rotation reaches each page.
    void* memory = ::mmap(nullptr, bufferBytes, PROT_READ | PROT_WRITE,
                          MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE, -1, 0);
    if (memory == MAP_FAILED) return "mmap: " + std::string(std::strerror(errno));
    bufferMemory_ = static_cast<char*>(memory);
    io_uring_buf_ring_init(buffers_);
    for (unsigned id = 0; id < bufferCount; ++id) {
        io_uring_buf_ring_add(buffers_, bufferAt(id), bufferSize, static_cast<unsigned short>(id),
                              io_uring_buf_ring_mask(bufferCount), static_cast<int>(id));
    }
    io_uring_buf_ring_advance(buffers_, bufferCount);
    return {};
}

std::string UringLoop::run() {
    failure_ = open();
    if (failure_.empty() && accepts_) {
        acceptReady_ = ::epoll_create1(EPOLL_CLOEXEC);
        epoll_event watch{};
        watch.events = EPOLLIN;
        if (acceptReady_ < 0 ||
            ::epoll_ctl(acceptReady_, EPOLL_CTL_ADD, engine_.listenFd(), &watch) != 0) {
            failure_ = "epoll: " + std::string(std::strerror(errno));
        }
    }
    if (failure_.empty()) {
        armWake();
        armTick();
        if (accepts_) armAccept();
        while (failure_.empty() && !engine_.stopping())
            turn();
    }
    engine_.stop();
    return failure_;
}

// Ends the loop after this turn. Whatever requests are still asked for go nowhere.
void UringLoop::fail(std::string failure) {
    if (failure_.empty()) failure_ = std::move(failure);
}

// Runs once every loop has stopped: liburing maps and unmaps rings with system calls of its own,
// which ThreadSanitizer does not see, so a ring unmapped while another loop maps its own could
// seem to share memory with it.
void UringLoop::tearDown() {
    // The ring goes first, so that the kernel is done with every buffer freed below.
    if (ringOpen_) io_uring_queue_exit(&ring_);
    if (buffers_) ::munmap(buffers_, buffersMapped_);
    if (bufferMemory_) ::munmap(bufferMemory_, bufferBytes);
    if (acceptReady_ >= 0) ::close(acceptReady_);
    while (connections_) {
        Connection* c = connections_;
        connections_ = c->next;
        if (!c->closeStarted) ::close(c->fd);
        delete c;
    }
    for (int fd : handed_)
        ::close(fd);
}

// Sends what this turn's completions produced, submits, waits for at least one completion and
// handles every completion there is.
void UringLoop::turn() {
    for (Connection* c : toSend_) {
        --c->requests;
        c->queued = false;
        if (c->closing) {
            release(*c);
        } else {
            startSend(*c);
        }
    }
    toSend_.clear();
    const int rc = io_uring_submit_and_wait(&ring_, 1);
    if (rc < 0 && rc != -EINTR && rc != -EAGAIN && rc != -EBUSY) {
        return fail("io_uring_enter: " + std::string(std::strerror(-rc)));
    }
    unsigned head = 0;
    unsigned seen = 0;
    io_uring_cqe* cqe = nullptr;
    io_uring_for_each_cqe(&ring_, head, cqe) {
        complete(*cqe);
        ++seen;
    }
    io_uring_cq_advance(&ring_, seen);
}

io_uring_sqe* UringLoop::sqe() {
    io_uring_sqe* e = io_uring_get_sqe(&ring_);
    // The queue is full: what is in it goes now. The kernel may refuse for a moment while its
    // completions are full (they are read at the end of this turn), but not for ever.
    for (int tries = 0; e == nullptr && failure_.empty(); ++tries) {
        const int rc = io_uring_submit(&ring_);
        if (rc < 0 && rc != -EINTR && rc != -EAGAIN && rc != -EBUSY) {
            fail("io_uring_enter: " + std::string(std::strerror(-rc)));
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

void UringLoop::complete(const io_uring_cqe& cqe) {
    const std::uint64_t data = cqe.user_data;
    auto* c = reinterpret_cast<Connection*>(data & ~opMask);
    switch (static_cast<Op>(data & opMask)) {
    case Receive:
        return onReceived(*c, cqe);
    case Send:
        return onSent(*c, cqe.res);
    case Close:
        --c->requests;
        return release(*c);
    case Linger:
        --c->requests;
        if (c->lingering) onLingerEnded(*c);
        return release(*c);
    case Accept:
        return onAcceptReady(cqe.res);
    case Wake:
        return onWake();
    case Pause:
        return armAccept();
    case Ignored:
        return;
    case Tick:
        return onTick();
    }
}

void UringLoop::start(int fd) {
    auto* c = new Connection(fd, engine_.router());
    c->next = connections_;
    if (connections_) connections_->prev = c;
    connections_ = c;
    held_sockets::hold(fd);
    receive(*c);
}

void UringLoop::receive(Connection& c) {
    io_uring_sqe* e = sqe();
    io_uring_prep_recv_multishot(e, c.fd, nullptr, 0, 0);
    e->flags |= IOSQE_BUFFER_SELECT;
    e->buf_group = bufferGroup;
    io_uring_sqe_set_data64(e, tagged(&c, Receive));
    c.receiving = true;
    ++c.requests;
}

// Receives again unless the connection is done receiving, or holds all the input it may keep
// until its output has gone. A lingering connection keeps reading too, or its close would
// reset the connection.
void UringLoop::renewReceive(Connection& c) {
    if (c.receiving) return;
    if (c.lingering || (!c.closing && c.driver.wantsInput())) receive(c);
}

// Ends the receive; its last completion comes with -ECANCELED (or with bytes it took first).
void UringLoop::cancelReceive(Connection& c) {
    if (!c.receiving || c.cancelling) return;
    c.cancelling = true;
    io_uring_sqe* e = sqe();
    io_uring_prep_cancel64(e, tagged(&c, Receive), 0);
    io_uring_sqe_set_data64(e, Ignored);
}

void UringLoop::giveBack(unsigned id) {
    io_uring_buf_ring_add(buffers_, bufferAt(id), bufferSize, static_cast<unsigned short>(id),
                          io_uring_buf_ring_mask(bufferCount), 0);
    io_uring_buf_ring_advance(buffers_, 1);
}

void UringLoop::onReceived(Connection& c, const io_uring_cqe& cqe) {
    const bool more = (cqe.flags & IORING_CQE_F_MORE) != 0;
    c.quiet = 0;
    if (!more) {
        c.receiving = false;
        c.cancelling = false;
        --c.requests;
    }
    if (cqe.res > 0) {
        const unsigned id = cqe.flags >> IORING_CQE_BUFFER_SHIFT;
        if (!c.closing) {
            act(c, c.driver.received({bufferAt(id), static_cast<std::size_t>(cqe.res)}, scratch_));
            // Enough is kept until the replies have gone: TCP holds back the rest.
            if (!c.closing && !c.driver.wantsInput()) cancelReceive(c);
        }
        giveBack(id);
        // A multishot receive may end after bytes too (a full completion queue).
        renewReceive(c);
    } else if (cqe.res == 0) {
        if (c.lingering) {
            onLingerEnded(c); // the client closed too: nothing left to wait for
        } else if (!c.closing) {
            act(c, c.driver.ended(scratch_));
        }
    } else if (cqe.res == -ENOBUFS || cqe.res == -ECANCELED) {
        // Every buffer was in use (this turn has given them back), or the receive was ended to
        // hold input back or because the socket was found closed: a new one reads on, or ends
        // at once on a closed socket.
        renewReceive(c);
    } else {
        if (c.lingering) {
            onLingerEnded(c);
        } else if (!c.closing) {
            c.closing = true; // reset or failed: no one to answer
            close(c);
        }
    }
    release(c);
}

void UringLoop::act(Connection& c, Then then) {
    switch (then) {
    case Then::Receive:
        return;
    case Then::Send:
        // Queued once per turn: replies to further completions of this turn join the same send.
        if (c.driver.sending() || c.queued) return;
        c.queued = true;
        toSend_.push_back(&c);
        ++c.requests;
        return;
    case Then::Close:
        c.closing = true;
        return close(c);
    case Then::LingerClose:
        c.closing = true;
        return linger(c);
    }
}

void UringLoop::startSend(Connection& c) {
    const std::string_view bytes = c.driver.startSend();
    io_uring_sqe* e = sqe();
    io_uring_prep_send(e, c.fd, bytes.data() + c.sent, bytes.size() - c.sent, MSG_NOSIGNAL);
    io_uring_sqe_set_data64(e, tagged(&c, Send));
    ++c.requests;
}

void UringLoop::onSent(Connection& c, int result) {
    --c.requests;
    if (c.closing) return release(c);
    if (result < 0) {
        c.closing = true; // reset: no one to answer
        close(c);
        return release(c);
    }
    c.sent += static_cast<std::uint32_t>(result);
    if (c.sent < c.driver.startSend().size()) return startSend(c); // the rest, when there is room
    c.sent = 0;
    act(c, c.driver.sent(scratch_));
    renewReceive(c); // if input was held back meanwhile
}

// Half-closes now, then drops what the client still sends (the receive stays armed) until it
// closes too or lingerTime has passed.
void UringLoop::linger(Connection& c) {
    ::shutdown(c.fd, SHUT_WR);
    c.lingering = true;
    // The receive may have ended just before (every buffer in use, or input held back): the
    // input must still be drained, so that the close after the linger does not reset the
    // connection.
    renewReceive(c);
    io_uring_sqe* e = sqe();
    io_uring_prep_timeout(e, const_cast<__kernel_timespec*>(&lingerSpec), 0, 0);
    io_uring_sqe_set_data64(e, tagged(&c, Linger));
    ++c.requests;
}

void UringLoop::onLingerEnded(Connection& c) {
    c.lingering = false;
    io_uring_sqe* e = sqe();
    io_uring_prep_timeout_remove(e, tagged(&c, Linger), 0);
    io_uring_sqe_set_data64(e, Ignored);
    close(c);
}

void UringLoop::close(Connection& c) {
    if (c.closeStarted) return;
    c.closeStarted = true;
    if (c.receiving) {
        io_uring_sqe* e = sqe();
        io_uring_prep_cancel64(e, tagged(&c, Receive), 0);
        // The close must run whether or not the cancel found the receive still there.
        e->flags |= IOSQE_IO_HARDLINK;
        io_uring_sqe_set_data64(e, Ignored);
    }
    held_sockets::release(c.fd);
    io_uring_sqe* e = sqe();
    io_uring_prep_close(e, c.fd);
    io_uring_sqe_set_data64(e, tagged(&c, Close));
    ++c.requests;
}

// Frees the connection once it is closed and no request names it any more.
void UringLoop::release(Connection& c) {
    if (!c.closeStarted || c.requests > 0) return;
    if (c.prev) c.prev->next = c.next;
    if (c.next) c.next->prev = c.prev;
    if (connections_ == &c) connections_ = c.next;
    delete &c;
}

// Asks to hear once the listener has a connection waiting: a one-shot poll of the epoll
// instance, which completes at once if one is waiting already.
void UringLoop::armAccept() {
    io_uring_sqe* e = sqe();
    io_uring_prep_poll_add(e, acceptReady_, POLLIN);
    io_uring_sqe_set_data64(e, Accept);
}

// Accepts what is waiting, up to a budget so that a burst of clients does not hold up the
// connections this loop serves; what is left makes the next poll complete at once.
void UringLoop::onAcceptReady(int result) {
    if (result == -ECANCELED) return; // stopped
    if (result < 0) return fail("poll: " + std::string(std::strerror(-result)));
    for (int i = 0; i < acceptBudget; ++i) {
        const int fd = ::accept4(engine_.listenFd(), nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        if (fd < 0 && errno == EINTR) continue;
        std::error_code ec =
            fd < 0 ? std::error_code(errno, std::system_category()) : engine_.acceptFault();
        if (!ec) {
            engine_.accepts().accepted();
            handOff(fd);
            continue;
        }
        const bool goOn = acceptFailed(ec);
        if (fd >= 0) ::close(fd); // decided first: its client learns of nothing earlier
        if (!goOn) return;
    }
    armAccept();
}

// Asks the AcceptDecider; true when accepting goes on at once.
bool UringLoop::acceptFailed(std::error_code ec) {
    switch (engine_.accepts().failed(ec)) {
    case AfterAcceptFailure::Retry:
        return true;
    case AfterAcceptFailure::RetryAfterPause: {
        io_uring_sqe* e = sqe();
        io_uring_prep_timeout(e, const_cast<__kernel_timespec*>(&pauseSpec), 0, 0);
        io_uring_sqe_set_data64(e, Pause);
        return false;
    }
    case AfterAcceptFailure::Stop:
        engine_.stop();
        return false;
    }
    return false;
}

void UringLoop::handOff(int fd) {
    UringLoop& target = engine_.nextLoop();
    if (&target == this) return start(fd);
    target.post(fd);
}

void UringLoop::armWake() {
    io_uring_sqe* e = sqe();
    io_uring_prep_read(e, wakeFd_, &wakeCount_, sizeof wakeCount_, 0);
    io_uring_sqe_set_data64(e, Wake);
}

void UringLoop::armTick() {
    io_uring_sqe* e = sqe();
    io_uring_prep_timeout(e, const_cast<__kernel_timespec*>(&tickSpec), 0, 0);
    io_uring_sqe_set_data64(e, Tick);
}

// Looks at the connections whose receive has been quiet: after 1, 2, 4, 8 and 16 quiet
// seconds, then every 16, so that a long-idle connection costs one look in 16 s. One whose
// socket the peer has reset or closed gets a fresh receive, which ends at once.
void UringLoop::onTick() {
    for (Connection* c = connections_; c != nullptr; c = c->next) {
        if (!c->receiving || c->cancelling || c->closing) continue;
        const unsigned quiet = ++c->quiet;
        if ((quiet & (quiet - 1)) != 0 && quiet % 16 != 0) continue;
        std::uint8_t state = 0; // the first byte of tcp_info
        socklen_t size = sizeof state;
        if (::getsockopt(c->fd, IPPROTO_TCP, TCP_INFO, &state, &size) != 0) continue;
        if (state == TCP_CLOSE || state == TCP_CLOSE_WAIT) cancelReceive(*c);
    }
    armTick();
}

void UringLoop::onWake() {
    {
        const std::lock_guard lock(handedLock_);
        taking_.swap(handed_);
    }
    for (int fd : taking_)
        start(fd);
    taking_.clear();
    armWake();
}

} // namespace

namespace {

// Whether the system grants what the loops need: a ring (6.0 or later, io_uring not refused)
// with a provided-buffer ring registered on it. A seccomp profile may refuse either call.
bool uringGranted() {
    io_uring probe{};
    io_uring_params params{};
    params.flags = IORING_SETUP_SINGLE_ISSUER;
    if (io_uring_queue_init_params(4, &probe, &params) < 0) return false;
    const std::size_t size = sizeof(io_uring_buf);
    void* memory = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    bool granted = false;
    if (memory != MAP_FAILED) {
        io_uring_buf_reg registration{};
        registration.ring_addr = reinterpret_cast<std::uint64_t>(memory);
        registration.ring_entries = 1;
        registration.bgid = bufferGroup;
        granted = io_uring_register_buf_ring(&probe, &registration, 0) == 0;
    }
    io_uring_queue_exit(&probe);
    if (memory != MAP_FAILED) ::munmap(memory, size);
    return granted;
}

} // namespace

std::unique_ptr<Engine> makeUringEngine(const EngineSetup& setup) {
    // The rings are made by their own threads, which alone may submit to them; this one only
    // asks whether the system grants what they need.
    if (!uringGranted()) return nullptr;
    held_sockets::install();
    auto engine = std::make_unique<UringEngine>(setup);
    if (!engine->ready()) return nullptr;
    return engine;
}

} // namespace http::io
