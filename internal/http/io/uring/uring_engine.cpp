// The Linux engine: one io_uring per I/O thread. The first loop keeps one multishot accept on
// the listening socket and hands every other accepted socket to the next loop in turn. Each
// connection keeps one multishot receive that takes buffers from the loop's provided-buffer
// ring only when bytes arrive, so an idle connection holds no read buffer; replies to
// everything received in one turn leave in one send; every turn ends in one submit-and-wait.
//
// A connection is freed only once no request in the kernel names it: its receive, its send,
// its linger timer and its close each count. Closing cancels the receive first, linked to the
// close, since a pending receive keeps the socket open behind its descriptor.
#include "http/io/connection_driver.hpp"
#include "http/io/engine.hpp"

#include <asio/error.hpp>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <liburing.h>
#include <mutex>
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

// What a completion is about: a connection's pointer with the kind of request in its low bits,
// or the kind alone for the loop's own requests.
enum Op : std::uint64_t {
    Receive = 0,
    Send = 1,
    Close = 2,
    Linger = 3,
    Accept = 4,
    Wake = 5,
    Pause = 6,
    Ignored = 7, // cancels and timer removals: their outcome shows on the requests they target
};
constexpr std::uint64_t opMask = 7;

constexpr __kernel_timespec asTimespec(std::chrono::milliseconds ms) {
    return {ms.count() / 1000, (ms.count() % 1000) * 1000000};
}
constexpr __kernel_timespec lingerSpec = asTimespec(lingerTime);
constexpr __kernel_timespec pauseSpec = asTimespec(AcceptDecider::pause);

struct Connection {
    Connection(int socket, const Router& router) : driver(router), fd(socket) {}

    ConnectionDriver driver;
    Connection* prev = nullptr; // every open connection of the loop, to free them at the end
    Connection* next = nullptr;
    int fd;
    std::uint32_t sent = 0;    // of the bytes being sent
    std::uint8_t requests = 0; // requests in the kernel that name this connection, or queued
    bool receiving = false;    // the multishot receive is armed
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

    void start(int fd);
    void receive(Connection& c);
    void onReceived(Connection& c, const io_uring_cqe& cqe);
    void act(Connection& c, Then then);
    void startSend(Connection& c);
    void onSent(Connection& c, int result);
    void linger(Connection& c);
    void onLingerEnded(Connection& c);
    void close(Connection& c);
    void release(Connection& c);

    void armAccept();
    void onAccepted(const io_uring_cqe& cqe);
    void handOff(int fd);
    void armWake();
    void onWake();

    char* bufferAt(unsigned id) { return bufferMemory_ + std::size_t{id} * bufferSize; }
    void giveBack(unsigned id);

    UringEngine& engine_;
    const bool accepts_;
    io_uring ring_{};
    bool ringOpen_ = false;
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
    bool pausing_ = false;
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
    asio::io_context& listenerContext() override { return listenerContext_; }

    std::string serve(asio::ip::tcp::acceptor& listener, AcceptDecider& accepts) override {
        listenFd_ = listener.native_handle();
        accepts_ = &accepts;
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
    asio::io_context listenerContext_{1}; // never run: the listener is only opened on it
    std::vector<std::unique_ptr<UringLoop>> loops_;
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
    std::string failure = open();
    if (failure.empty()) {
        armWake();
        if (accepts_) armAccept();
        while (!engine_.stopping())
            turn();
    } else {
        engine_.stop();
    }
    return failure;
}

// Runs once every loop has stopped: liburing maps and unmaps rings with system calls of its own,
// which ThreadSanitizer does not see, so a ring unmapped while another loop maps its own could
// seem to share memory with it.
void UringLoop::tearDown() {
    // The ring goes first, so that the kernel is done with every buffer freed below.
    if (ringOpen_) io_uring_queue_exit(&ring_);
    if (buffers_) ::munmap(buffers_, buffersMapped_);
    if (bufferMemory_) ::munmap(bufferMemory_, bufferBytes);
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
        throw std::system_error(-rc, std::system_category(), "io_uring_submit_and_wait");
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
    while (e == nullptr) {
        io_uring_submit(&ring_); // the queue is full: what is in it goes now
        e = io_uring_get_sqe(&ring_);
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
        return onAccepted(cqe);
    case Wake:
        return onWake();
    case Pause:
        pausing_ = false;
        return armAccept();
    case Ignored:
        return;
    }
}

void UringLoop::start(int fd) {
    auto* c = new Connection(fd, engine_.router());
    c->next = connections_;
    if (connections_) connections_->prev = c;
    connections_ = c;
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

void UringLoop::giveBack(unsigned id) {
    io_uring_buf_ring_add(buffers_, bufferAt(id), bufferSize, static_cast<unsigned short>(id),
                          io_uring_buf_ring_mask(bufferCount), 0);
    io_uring_buf_ring_advance(buffers_, 1);
}

void UringLoop::onReceived(Connection& c, const io_uring_cqe& cqe) {
    const bool more = (cqe.flags & IORING_CQE_F_MORE) != 0;
    if (!more) {
        c.receiving = false;
        --c.requests;
    }
    if (cqe.res > 0) {
        const unsigned id = cqe.flags >> IORING_CQE_BUFFER_SHIFT;
        if (!c.closing) {
            act(c, c.driver.received({bufferAt(id), static_cast<std::size_t>(cqe.res)}, scratch_));
        }
        giveBack(id);
        // A multishot receive may end after bytes too (a full completion queue): renew it,
        // unless act() just did (a lingering close). A lingering connection keeps reading too,
        // or its close would reset the connection.
        if (!c.receiving && (!c.closing || c.lingering)) receive(c);
    } else if (cqe.res == 0) {
        if (c.lingering) {
            onLingerEnded(c); // the client closed too: nothing left to wait for
        } else if (!c.closing) {
            act(c, c.driver.ended(scratch_));
        }
    } else if (cqe.res == -ENOBUFS) {
        // Every buffer was in use; this turn has given them back.
        if (!c.receiving && (!c.closing || c.lingering)) receive(c);
    } else if (cqe.res != -ECANCELED) {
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
}

// Half-closes now, then drops what the client still sends (the receive stays armed) until it
// closes too or lingerTime has passed.
void UringLoop::linger(Connection& c) {
    ::shutdown(c.fd, SHUT_WR);
    c.lingering = true;
    // The receive may have ended just before (every buffer in use): the input must still be
    // drained, so that the close after the linger does not reset the connection.
    if (!c.receiving) receive(c);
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

void UringLoop::armAccept() {
    io_uring_sqe* e = sqe();
    io_uring_prep_multishot_accept(e, engine_.listenFd(), nullptr, nullptr, SOCK_CLOEXEC);
    io_uring_sqe_set_data64(e, Accept);
}

void UringLoop::onAccepted(const io_uring_cqe& cqe) {
    const bool more = (cqe.flags & IORING_CQE_F_MORE) != 0;
    std::error_code ec;
    if (cqe.res >= 0) {
        ec = engine_.acceptFault();
        if (!ec) {
            engine_.accepts().accepted();
            handOff(cqe.res);
            if (!more) armAccept();
            return;
        }
    } else if (cqe.res == -ECANCELED) {
        return; // stopped, or paused below
    } else {
        // In the category Asio reports system errors in, so that both engines' failures compare
        // and read alike.
        ec = std::error_code(-cqe.res, asio::error::get_system_category());
    }
    const AfterAcceptFailure after = engine_.accepts().failed(ec);
    if (cqe.res >= 0) ::close(cqe.res); // decided first: its client learns of nothing earlier
    switch (after) {
    case AfterAcceptFailure::Retry:
        if (!more) armAccept();
        return;
    case AfterAcceptFailure::RetryAfterPause: {
        if (pausing_) return;
        pausing_ = true;
        if (more) {
            io_uring_sqe* e = sqe();
            io_uring_prep_cancel64(e, Accept, 0);
            io_uring_sqe_set_data64(e, Ignored);
        }
        io_uring_sqe* e = sqe();
        io_uring_prep_timeout(e, const_cast<__kernel_timespec*>(&pauseSpec), 0, 0);
        io_uring_sqe_set_data64(e, Pause);
        return;
    }
    case AfterAcceptFailure::Stop:
        return engine_.stop();
    }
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

std::unique_ptr<Engine> makeUringEngine(const EngineSetup& setup) {
    // The rings are made by their own threads, which alone may submit to them; this one only
    // asks whether the system grants what they need (6.0 or later, io_uring not refused).
    io_uring probe{};
    io_uring_params params{};
    params.flags = IORING_SETUP_SINGLE_ISSUER;
    if (io_uring_queue_init_params(4, &probe, &params) < 0) return nullptr;
    io_uring_queue_exit(&probe);
    auto engine = std::make_unique<UringEngine>(setup);
    if (!engine->ready()) return nullptr;
    return engine;
}

} // namespace http::io
