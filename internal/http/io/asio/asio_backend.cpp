// The Asio backend: Asio's public interface only, one io_context per loop. It serves Windows;
// on Linux only the tests choose it. A connection's replies leave as soon as its read has been
// handled. The end of a turn (what is left to send, then the reads that connections wait for)
// is a handler of its own, posted by the first handler that gives it work, so it runs once the
// handlers ready at that moment have run: inside the context, where Asio recycles its
// handlers' memory.
//
// A waiting connection keeps one read pending into a small buffer of its own: a short request
// fits, and a read that fills it reads on into the thread's read area without waiting, up to
// a budget. After a reply, the connection's next read is started at the end of the turn: by
// then the client has often sent its next request, and the read that Asio tries at once finds
// it, instead of finding nothing and waiting for the next event. A connection is released
// once no operation of Asio's names it.
#include "http/io/front_end.hpp"
#include "http/io/sockets.hpp"

#include <array>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

namespace http::io {
namespace {

// A connection's socket, tied to the loop of the I/O thread that serves it, which makes it
// smaller than a socket that may be tied to any executor.
using Socket = asio::basic_stream_socket<asio::ip::tcp, asio::io_context::executor_type>;

// Reads into the thread's read area one connection makes before the loop turns to its other
// connections: 1 MiB, a few milliseconds of work at most.
constexpr int readBudget = 16;

bool wouldBlock(const std::error_code& ec) {
    return ec == asio::error::would_block || ec == asio::error::try_again;
}

class AsioBackend {
  public:
    // Every idle connection keeps this and one pending read, so it stays small.
    struct Connection {
        std::optional<Socket> socket;
        std::unique_ptr<asio::steady_timer> lingerTimer; // only while lingering
        std::uint32_t sent = 0;                          // of the bytes being sent
        std::uint8_t pending = 0;                        // Asio operations that name it
        bool reading = false;
        bool held = false;     // input held back until the output has gone
        bool readSoon = false; // on the list of reads to start at the end of the turn
        bool closed = false;
        std::array<char, 96> waiting{}; // curl's request, or a short one with Connection: close
    };
    using Accepted = Socket;
    using C = Conn<AsioBackend>;
    static constexpr EngineKind kind = EngineKind::Asio;

    static void discard(Socket&& socket) {
        std::error_code ignored;
        socket.close(ignored);
    }

    explicit AsioBackend(Loop<AsioBackend>& loop) : loop_(loop) {}

    bool ready() const { return true; }
    platform::Error open() { return {}; }
    platform::Error run();
    void tearDown();
    void wake() {
        asio::post(context_, [this] {
            loop_.woken();
            if (loop_.stopping()) return context_.stop();
            endTurnSoon();
        });
    }
    asio::io_context& context() { return context_; }

    void listen(Listener& listener);
    void start(C& c, Socket&& socket);
    void send(C& c, std::string_view bytes);
    void holdInput(C& c) { c.io.held = true; }
    void resumeInput(C& c) {
        c.io.held = false;
        readSoon(c);
    }
    void linger(C& c);
    void close(C& c);

  private:
    void endTurnSoon();
    void endTurn();
    void readSoon(C& c);
    void startReads();
    void read(C& c);
    void onRead(C& c, std::error_code ec, std::size_t n);
    void readOn(C& c, std::size_t carried);
    bool sendNow(C& c);
    void onWritable(C& c, std::error_code ec);
    void releaseIfDone(C& c);
    void accept();
    void onAccepted(std::error_code ec);

    Loop<AsioBackend>& loop_;
    asio::io_context context_{1}; // one thread runs each loop: no locking inside it
    asio::executor_work_guard<asio::io_context::executor_type> work_{context_.get_executor()};
    std::vector<C*> toRead_; // reads to start at the end of this turn
    std::vector<C*> reading_;
    std::optional<asio::ip::tcp::acceptor> acceptor_;
    std::optional<Socket> incoming_; // the socket the pending accept fills
    std::optional<asio::steady_timer> pause_;
    int acceptsThisTurn_ = 0;
    bool acceptDeferred_ = false; // the budget was spent: the next accept starts next turn
    bool turnEnding_ = false;     // endTurn() is posted
};

platform::Error AsioBackend::run() {
    if (!loop_.stopping()) context_.run(); // until a wake finds the loop stopping
    return {};
}

void AsioBackend::endTurnSoon() {
    if (turnEnding_) return;
    turnEnding_ = true;
    asio::post(context_, [this] { endTurn(); });
}

// The sends go first, then the reads they let start. Work that comes up meanwhile (a send that
// completed at once and queued the connection's next one) waits for the next turn's end.
void AsioBackend::endTurn() {
    loop_.turnEnded();
    startReads();
    acceptsThisTurn_ = 0;
    if (acceptDeferred_) {
        acceptDeferred_ = false;
        accept();
    }
    turnEnding_ = false;
    if (loop_.hasQueued() || !toRead_.empty()) endTurnSoon();
}

// Every socket and timer closes before the context goes; handlers still pending are dropped.
void AsioBackend::tearDown() {
    std::error_code ignored;
    if (acceptor_) acceptor_->close(ignored);
    if (incoming_) incoming_->close(ignored);
    pause_.reset();
    for (C* c = loop_.connections(); c != nullptr; c = c->next) {
        c->io.lingerTimer.reset();
        if (c->io.socket) c->io.socket->close(ignored);
    }
}

void AsioBackend::start(C& c, Socket&& socket) {
    c.io.socket.emplace(std::move(socket));
    std::error_code ignored;
    c.io.socket->non_blocking(true, ignored);
    read(c);
}

// The connection reads again at the end of the turn if it is waiting for input.
void AsioBackend::readSoon(C& c) {
    endTurnSoon(); // the connection may have queued a send too
    if (c.io.readSoon || c.io.reading || c.io.closed) return;
    c.io.readSoon = true;
    toRead_.push_back(&c);
}

void AsioBackend::startReads() {
    reading_.swap(toRead_);
    for (C* c : reading_) {
        c->io.readSoon = false;
        const bool waiting =
            c->phase == Phase::Open && !c->io.held && !c->queued && !c->driver.sending();
        if (!c->io.reading && !c->io.closed && (waiting || c->phase == Phase::Lingering)) {
            read(*c);
        }
    }
    reading_.clear();
}

void AsioBackend::read(C& c) {
    c.io.reading = true;
    ++c.io.pending;
    c.io.socket->async_read_some(asio::buffer(c.io.waiting),
                                 [this, &c](std::error_code ec, std::size_t n) {
                                     --c.io.pending;
                                     c.io.reading = false;
                                     if (c.io.closed) return releaseIfDone(c);
                                     onRead(c, ec, n);
                                     readSoon(c);
                                     // Its replies leave now, while its socket is still in the
                                     // cache; its next read waits for the end of the turn.
                                     loop_.sendQueued();
                                 });
}

void AsioBackend::onRead(C& c, std::error_code ec, std::size_t n) {
    if (ec == asio::error::eof) return loop_.ended(c);
    if (ec) return loop_.failed(c);
    if (n < c.io.waiting.size()) return loop_.received(c, {c.io.waiting.data(), n});
    std::memcpy(loop_.scratch().readArea.data(), c.io.waiting.data(), n);
    readOn(c, n);
}

// Reads what has arrived behind the `carried` bytes at the start of the read area, without
// waiting, and hands it over; reads again while the area comes back full, up to the budget,
// after which the connection's next read waits its turn behind the other connections.
void AsioBackend::readOn(C& c, std::size_t carried) {
    auto& area = loop_.scratch().readArea;
    for (int reads = 1; c.phase != Phase::Closing; ++reads) {
        std::error_code ec;
        std::size_t n =
            c.io.socket->read_some(asio::buffer(area.data() + carried, area.size() - carried), ec);
        if (wouldBlock(ec)) {
            ec.clear();
            n = 0;
        } else if (ec && ec != asio::error::eof) {
            return loop_.failed(c);
        }
        const std::size_t have = carried + n;
        carried = 0;
        if (have > 0) loop_.received(c, {area.data(), have});
        if (ec == asio::error::eof) return loop_.ended(c);
        const bool more = have == area.size() && reads < readBudget;
        if (!more || c.io.held || c.queued || c.driver.sending()) return;
    }
}

void AsioBackend::send(C& c, std::string_view) {
    c.io.sent = 0;
    if (sendNow(c)) loop_.sent(c);
    readSoon(c);
}

// Sends what the socket takes now; false when the rest waits for room, or the send failed.
bool AsioBackend::sendNow(C& c) {
    const std::string_view bytes = c.driver.sendingBytes();
    while (c.io.sent < bytes.size()) {
        std::error_code ec;
        c.io.sent += static_cast<std::uint32_t>(
            c.io.socket->write_some(asio::buffer(bytes.substr(c.io.sent)), ec));
        if (wouldBlock(ec)) {
            ++c.io.pending;
            c.io.socket->async_wait(Socket::wait_write,
                                    [this, &c](std::error_code error) { onWritable(c, error); });
            return false;
        }
        if (ec) {
            loop_.failed(c);
            return false;
        }
    }
    return true;
}

void AsioBackend::onWritable(C& c, std::error_code ec) {
    --c.io.pending;
    if (c.io.closed) return releaseIfDone(c);
    if (ec) return loop_.failed(c);
    if (sendNow(c)) loop_.sent(c);
    readSoon(c);
}

// Sends the FIN, drops what the client still sends for lingerTime, then closes.
void AsioBackend::linger(C& c) {
    std::error_code ignored;
    c.io.socket->shutdown(Socket::shutdown_send, ignored);
    c.io.lingerTimer = std::make_unique<asio::steady_timer>(context_, lingerTime);
    ++c.io.pending;
    c.io.lingerTimer->async_wait([this, &c](std::error_code ec) {
        --c.io.pending;
        if (c.io.closed) return releaseIfDone(c);
        if (!ec) loop_.lingerEnded(c);
        endTurnSoon();
    });
    readSoon(c);
}

// A close with unread input resets the connection, and the client may then lose the reply:
// what has arrived is dropped first.
void AsioBackend::close(C& c) {
    if (c.io.closed) return;
    c.io.closed = true;
    auto& area = loop_.scratch().discardArea;
    std::error_code ec;
    for (int i = 0; i < 16 && !ec; ++i)
        c.io.socket->read_some(asio::buffer(area), ec);
    if (c.io.lingerTimer) c.io.lingerTimer->cancel();
    c.io.socket->close(ec); // ends the pending operations: their handlers release it
    releaseIfDone(c);
}

void AsioBackend::releaseIfDone(C& c) {
    if (!c.io.closed || c.io.pending > 0) return;
    if (c.io.readSoon) std::erase(toRead_, &c); // freed at the end of this turn
    loop_.released(c);
    endTurnSoon();
}

void AsioBackend::listen(Listener& listener) {
    const bool ipv6 = listener.ipv6();
    std::error_code ec;
    acceptor_.emplace(context_);
    acceptor_->assign(ipv6 ? asio::ip::tcp::v6() : asio::ip::tcp::v4(), listener.release(), ec);
    pause_.emplace(context_);
    if (!ec) return accept();
    // Nothing else has happened to the listener yet: as good as a failed accept.
    loop_.acceptFailed(ec);
}

void AsioBackend::accept() {
    if (acceptsThisTurn_++ >= acceptBudget) {
        acceptDeferred_ = true;
        return endTurnSoon();
    }
    incoming_.emplace(loop_.nextTarget().context());
    acceptor_->async_accept(*incoming_, [this](std::error_code ec) { onAccepted(ec); });
}

void AsioBackend::onAccepted(std::error_code ec) {
    if (ec == asio::error::operation_aborted) return;
    AfterAcceptFailure after = AfterAcceptFailure::Retry;
    if (!ec) {
        sockets::prepareAccepted(incoming_->native_handle());
        after = loop_.accepted(std::move(*incoming_));
    } else {
        after = loop_.acceptFailed(ec);
        discard(std::move(*incoming_)); // decided first: its client learns of nothing earlier
    }
    endTurnSoon();
    switch (after) {
    case AfterAcceptFailure::Retry:
        return accept();
    case AfterAcceptFailure::RetryAfterPause:
        pause_->expires_after(AcceptDecider::pause);
        pause_->async_wait([this](std::error_code error) {
            if (!error) accept();
        });
        return;
    case AfterAcceptFailure::Stop:
        return;
    }
}

} // namespace

std::unique_ptr<Engine> makeAsioEngine(const EngineSetup& setup) {
    return std::make_unique<FrontEnd<AsioBackend>>(setup);
}

} // namespace http::io
