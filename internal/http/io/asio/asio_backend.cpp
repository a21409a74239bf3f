// The Asio backend: Asio's public interface only, one io_context per loop. It serves Windows;
// on Linux only the tests choose it. A turn runs the handlers that are ready, waiting for one
// until the deadline if none is.
//
// A waiting connection keeps one read pending into a small buffer of its own: a short request
// fits, and a read that fills it reads on into the loop's read area without waiting while
// receiving stays on. After a read, the connection's next one is started at the end of the
// turn: by then the client has often sent its next request, and the read that Asio tries at
// once finds it, instead of finding nothing and waiting for the next event. A socket is
// released once no operation of Asio's names it.
#include "http/io/asio/system_code.hpp"
#include "http/io/front_end.hpp"
#include "http/io/sockets.hpp"

#include <array>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>
#include <cstring>
#include <optional>
#include <vector>

namespace http::io {
namespace {

// A connection's socket, tied to the loop of the I/O thread that serves it, which makes it
// smaller than a socket that may be tied to any executor.
using TcpSocket = asio::basic_stream_socket<asio::ip::tcp, asio::io_context::executor_type>;

bool wouldBlock(const std::error_code& ec) {
    return ec == asio::error::would_block || ec == asio::error::try_again;
}

// Every idle connection keeps this and one pending read, so it stays small.
struct AsioSocket {
    std::optional<TcpSocket> socket;
    std::uint8_t pending = 0; // Asio operations that name it
    bool receiving = false;   // reports what arrives
    bool reading = false;     // a read is pending
    bool readSoon = false;    // on the list of reads to start at the end of the turn
    bool closed = false;
    std::array<char, 96> waiting{}; // curl's request, or a short one with Connection: close
};

class AsioBackend {
  public:
    using Socket = AsioSocket;
    using Accepted = TcpSocket;
    static constexpr EngineKind kind = EngineKind::Asio;
    static constexpr bool probesPeers = false;

    static void drop(TcpSocket&& socket) {
        std::error_code ignored;
        socket.close(ignored);
    }

    AsioBackend(Events<AsioBackend>& events, std::span<char> readArea)
        : events_(events), readArea_(readArea) {}

    bool ready() const { return true; }
    platform::Error open() { return {}; }
    platform::Error runTurn(Deadline deadline);
    void wake() {
        asio::post(context_, [this] { events_.woken(); });
    }

    platform::Error listen(Listener& listener);
    void accept(bool on) {
        accepting_ = on;
        if (on && !acceptPending_ && acceptor_) startAccept();
    }
    // Asio tries the first read at once.
    void start(Socket& s, TcpSocket&& socket) {
        s.socket.emplace(std::move(socket));
        std::error_code ignored;
        s.socket->non_blocking(true, ignored);
        s.receiving = true;
        read(s);
    }
    // A pending read cannot be cancelled alone: turned off, it is not started again.
    void receive(Socket& s, bool on) {
        s.receiving = on;
        if (on) readSoon(s);
    }
    void send(Socket& s, std::string_view bytes);
    std::ptrdiff_t readNow(Socket& s, std::span<char> area) {
        std::error_code ec;
        const std::size_t n = s.socket->read_some(asio::buffer(area.data(), area.size()), ec);
        if (ec == asio::error::eof) return 0;
        return ec ? -1 : static_cast<std::ptrdiff_t>(n);
    }
    void shutdownWrite(Socket& s) {
        std::error_code ignored;
        s.socket->shutdown(TcpSocket::shutdown_send, ignored);
    }
    Peer probe(Socket&) { return Peer::Present; }
    // Ends the pending operations: their handlers release it.
    void close(Socket& s) {
        s.closed = true;
        std::error_code ignored;
        s.socket->close(ignored);
        releaseIfDone(s);
    }
    void reset(Socket& s) {
        std::error_code ignored;
        s.socket->set_option(asio::socket_base::linger(true, 0), ignored);
        close(s);
    }
    // Every socket closes before the context goes; handlers still pending are dropped.
    void tearDown() {
        std::error_code ignored;
        if (acceptor_) acceptor_->close(ignored);
    }
    void abandon(Socket& s) {
        std::error_code ignored;
        if (s.socket) s.socket->close(ignored);
    }

  private:
    void readSoon(Socket& s);
    void startReads();
    void read(Socket& s);
    void onRead(Socket& s, std::error_code ec, std::size_t n);
    void readOn(Socket& s, std::size_t carried);
    void releaseIfDone(Socket& s) {
        if (s.closed && s.pending == 0) events_.released(s);
    }
    void startAccept();

    Events<AsioBackend>& events_;
    std::span<char> readArea_;
    asio::io_context context_{1}; // one thread runs each loop: no locking inside it
    asio::executor_work_guard<asio::io_context::executor_type> work_{context_.get_executor()};
    std::vector<Socket*> toRead_; // reads to start at the end of this turn
    std::vector<Socket*> reading_;
    std::optional<asio::ip::tcp::acceptor> acceptor_;
    bool readsPosted_ = false; // startReads() is posted
    bool accepting_ = false;
    bool acceptPending_ = false;
};

platform::Error AsioBackend::runTurn(Deadline deadline) {
    if (!readsPosted_ && deadline > SteadyClock::now()) context_.run_one_until(deadline);
    context_.poll();
    return {};
}

// A handler of its own, posted by the first read that waits for it, so that it runs once the
// handlers ready at that moment have run: inside the context, where Asio recycles its
// handlers' memory.
void AsioBackend::readSoon(Socket& s) {
    if (s.readSoon || s.reading || s.closed) return;
    s.readSoon = true;
    toRead_.push_back(&s);
    if (readsPosted_) return;
    readsPosted_ = true;
    asio::post(context_, [this] { startReads(); });
}

void AsioBackend::startReads() {
    readsPosted_ = false;
    reading_.swap(toRead_);
    for (Socket* s : reading_) {
        s->readSoon = false;
        if (s->receiving && !s->reading && !s->closed) read(*s);
    }
    reading_.clear();
}

void AsioBackend::read(Socket& s) {
    s.reading = true;
    ++s.pending;
    s.socket->async_read_some(asio::buffer(s.waiting),
                              [this, &s](std::error_code ec, std::size_t n) {
                                  --s.pending;
                                  s.reading = false;
                                  if (s.closed) return releaseIfDone(s);
                                  onRead(s, ec, n);
                                  if (s.receiving) readSoon(s);
                              });
}

void AsioBackend::onRead(Socket& s, std::error_code ec, std::size_t n) {
    if (ec == asio::error::eof) return events_.ended(s);
    if (ec) return events_.failed(s);
    if (n < s.waiting.size()) return events_.received(s, {s.waiting.data(), n});
    std::memcpy(readArea_.data(), s.waiting.data(), n);
    readOn(s, n);
}

// Reads what has arrived behind the `carried` bytes at the start of the read area, without
// waiting, and hands it over; reads again while the area comes back full and receiving stays
// on.
void AsioBackend::readOn(Socket& s, std::size_t carried) {
    do {
        std::error_code ec;
        std::size_t n = s.socket->read_some(
            asio::buffer(readArea_.data() + carried, readArea_.size() - carried), ec);
        if (wouldBlock(ec)) {
            ec.clear();
            n = 0;
        } else if (ec && ec != asio::error::eof) {
            return events_.failed(s);
        }
        const std::size_t have = carried + n;
        carried = 0;
        if (have > 0) events_.received(s, {readArea_.data(), have});
        if (ec == asio::error::eof && !s.closed) return events_.ended(s);
        if (have < readArea_.size()) return;
    } while (s.receiving && !s.closed);
}

// Sends what the socket takes now, or waits for room and sends then.
void AsioBackend::send(Socket& s, std::string_view bytes) {
    std::error_code ec;
    const std::size_t n = s.socket->write_some(asio::buffer(bytes.data(), bytes.size()), ec);
    if (wouldBlock(ec)) {
        ++s.pending;
        s.socket->async_wait(TcpSocket::wait_write, [this, &s, bytes](std::error_code error) {
            --s.pending;
            if (s.closed) return releaseIfDone(s);
            if (error) return events_.failed(s);
            send(s, bytes);
        });
        return;
    }
    if (ec) return events_.failed(s);
    events_.sent(s, n);
}

platform::Error AsioBackend::listen(Listener& listener) {
    const bool ipv6 = listener.ipv6();
    std::error_code ec;
    acceptor_.emplace(context_);
    acceptor_->assign(ipv6 ? asio::ip::tcp::v6() : asio::ip::tcp::v4(), listener.release(), ec);
    // Nothing else has happened to the listener yet: as good as a failed accept.
    if (ec) {
        acceptor_.reset();
        events_.acceptFailed(systemCode(ec));
    }
    return {};
}

// The accepted socket belongs to the loop that will serve it from the start.
void AsioBackend::startAccept() {
    acceptPending_ = true;
    acceptor_->async_accept(events_.acceptTarget().context_,
                            [this](std::error_code ec, TcpSocket socket) {
                                acceptPending_ = false;
                                if (ec == asio::error::operation_aborted) return;
                                if (ec) {
                                    events_.acceptFailed(systemCode(ec));
                                } else {
                                    sockets::prepareAccepted(socket.native_handle());
                                    events_.accepted(std::move(socket));
                                }
                                if (accepting_ && !acceptPending_) startAccept();
                            });
}

} // namespace

static_assert(Backend<AsioBackend>);

std::unique_ptr<Engine> makeAsioEngine(const EngineSetup& setup) {
    return std::make_unique<FrontEnd<AsioBackend>>(setup);
}

} // namespace http::io
