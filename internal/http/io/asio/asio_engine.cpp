// The portable engine: Asio's public interface only, one io_context per I/O thread. It serves
// Windows, and Linux wherever io_uring is refused.
//
// A waiting connection keeps one read pending into a small buffer of its own: a short request
// fits, and a read that fills it reads on into the thread's read area without waiting. After a
// reply, the connection's next read is started only once the loop has handled the events at
// hand: by then the client has often sent its next request, and the read that Asio tries at
// once finds it, instead of finding nothing and waiting for the next event.
#include "http/io/connection_driver.hpp"
#include "http/io/engine.hpp"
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
#include <thread>
#include <vector>

namespace http::io {
namespace {

// Reads into the thread's read area one connection makes before the loop turns to its other
// connections: 1 MiB, a few milliseconds of work at most.
constexpr int readBudget = 16;

// A connection's socket, tied to the loop of the I/O thread that serves it, which makes it
// smaller than a socket that may be tied to any executor.
using Socket = asio::basic_stream_socket<asio::ip::tcp, asio::io_context::executor_type>;

bool wouldBlock(const std::error_code& ec) {
    return ec == asio::error::would_block || ec == asio::error::try_again;
}

class AsioConnection;

struct AsioLoop {
    explicit AsioLoop(const Router& r) : router(r) {}

    void link(AsioConnection* connection);
    void unlink(AsioConnection* connection);
    void closeAll();
    // Starts the connection's next read once the events at hand are handled.
    void receiveSoon(AsioConnection* connection);

    const Router& router;
    asio::io_context context{1}; // one thread runs each loop: no locking inside it
    asio::executor_work_guard<asio::io_context::executor_type> work{context.get_executor()};
    ThreadScratch scratch;
    AsioConnection* connections = nullptr;  // every open connection, to close them at the end
    std::vector<AsioConnection*> toReceive; // read next, once this turn's events are handled
    std::vector<AsioConnection*> receiving;
};

// Every idle connection keeps this object and one pending read, so it stays small.
class AsioConnection {
  public:
    AsioConnection(Socket socket, AsioLoop& loop)
        : socket_(std::move(socket)), loop_(loop), driver_(loop.router) {
        loop_.link(this);
    }
    AsioConnection(const AsioConnection&) = delete;
    AsioConnection& operator=(const AsioConnection&) = delete;
    ~AsioConnection() { loop_.unlink(this); }

    void start() {
        std::error_code ignored;
        socket_.non_blocking(true, ignored);
        receive();
    }

    void receive() {
        socket_.async_read_some(asio::buffer(waiting_),
                                [this](std::error_code ec, std::size_t n) { onReceived(ec, n); });
    }

    AsioConnection* prev = nullptr;
    AsioConnection* next = nullptr;

  private:
    ThreadScratch& scratch() { return loop_.scratch; }

    void onReceived(std::error_code ec, std::size_t n) {
        if (ec == asio::error::eof) return act(driver_.ended(scratch()));
        if (ec) return finish(); // reset or failed: no one to answer
        if (n == waiting_.size()) {
            std::memcpy(scratch().readArea.data(), waiting_.data(), n);
            return readOn(n);
        }
        act(driver_.received({waiting_.data(), n}, scratch()));
    }

    // Reads what has arrived behind the `carried` bytes at the start of the read area, without
    // waiting, and answers it; reads again while the area comes back full, up to the budget,
    // after which the connection's next read waits its turn behind the other connections.
    void readOn(std::size_t carried) {
        auto& area = scratch().readArea;
        for (int reads = 1;; ++reads) {
            std::error_code ec;
            std::size_t n =
                socket_.read_some(asio::buffer(area.data() + carried, area.size() - carried), ec);
            if (wouldBlock(ec)) {
                ec.clear();
                n = 0;
            } else if (ec && ec != asio::error::eof) {
                return finish();
            }
            const std::size_t have = carried + n;
            carried = 0;
            Then then = have > 0 ? driver_.received({area.data(), have}, scratch()) : Then::Receive;
            if (ec == asio::error::eof) then = driver_.ended(scratch());
            if (then != Then::Receive || have < area.size() || reads == readBudget) {
                return act(then);
            }
        }
    }

    void act(Then then) {
        for (;;) {
            switch (then) {
            case Then::Receive:
                return loop_.receiveSoon(this);
            case Then::Send:
                sent_ = 0;
                if (!sendNow()) return;
                then = driver_.sent(scratch());
                continue;
            case Then::Close:
                return closeNow();
            case Then::LingerClose:
                return linger();
            }
        }
    }

    // Sends what the socket takes now; false when the rest waits for room, or the send failed.
    bool sendNow() {
        const std::string_view bytes = driver_.startSend();
        while (sent_ < bytes.size()) {
            std::error_code ec;
            sent_ += static_cast<std::uint32_t>(
                socket_.write_some(asio::buffer(bytes.substr(sent_)), ec));
            if (wouldBlock(ec)) {
                socket_.async_wait(Socket::wait_write, [this](std::error_code error) {
                    if (error) return finish();
                    if (sendNow()) act(driver_.sent(scratch()));
                });
                return false;
            }
            if (ec) {
                finish();
                return false;
            }
        }
        return true;
    }

    // Closes after the reply. A close with unread input resets the connection, and the client
    // may then lose the reply: drop what has arrived first.
    void closeNow() {
        auto& area = scratch().discardArea;
        for (int i = 0; i < 16; ++i) {
            std::error_code ec;
            socket_.read_some(asio::buffer(area), ec);
            if (ec) break;
        }
        finish();
    }

    // Sends the FIN, drops what the client still sends for lingerTime, then closes.
    void linger() {
        std::error_code ignored;
        socket_.shutdown(Socket::shutdown_send, ignored);
        lingerTimer_ = std::make_unique<asio::steady_timer>(loop_.context, lingerTime);
        lingerTimer_->async_wait([this](std::error_code) {
            timerDone_ = true;
            if (!readDone_) {
                std::error_code error;
                socket_.cancel(error);
                return;
            }
            finish();
        });
        discard();
    }

    void discard() {
        socket_.async_read_some(asio::buffer(scratch().discardArea),
                                [this](std::error_code ec, std::size_t) {
                                    if (!ec && !timerDone_) return discard();
                                    readDone_ = true;
                                    if (!timerDone_) {
                                        lingerTimer_->cancel();
                                        return;
                                    }
                                    finish();
                                });
    }

    void finish() {
        std::error_code ignored;
        socket_.close(ignored);
        delete this;
    }

    Socket socket_;
    AsioLoop& loop_;
    ConnectionDriver driver_;
    std::unique_ptr<asio::steady_timer> lingerTimer_; // only while lingering
    std::uint32_t sent_ = 0;                          // of the bytes being sent
    bool readDone_ = false;
    bool timerDone_ = false;
    std::array<char, 96> waiting_{}; // curl's request, or a short one with Connection: close
};

void AsioLoop::link(AsioConnection* connection) {
    connection->next = connections;
    if (connections) connections->prev = connection;
    connections = connection;
}

void AsioLoop::unlink(AsioConnection* connection) {
    if (connection->prev) connection->prev->next = connection->next;
    if (connection->next) connection->next->prev = connection->prev;
    if (connections == connection) connections = connection->next;
}

void AsioLoop::receiveSoon(AsioConnection* connection) {
    toReceive.push_back(connection);
    if (toReceive.size() > 1) return;
    asio::post(context, [this] {
        receiving.swap(toReceive);
        for (AsioConnection* c : receiving)
            c->receive();
        receiving.clear();
    });
}

// The loop has stopped: its pending handlers are never run, so the connections they would
// have ended are deleted here.
void AsioLoop::closeAll() {
    while (connections)
        delete connections;
}

void startConnection(AsioLoop& loop, Socket socket) {
    (new AsioConnection(std::move(socket), loop))->start();
}

class AsioEngine final : public Engine {
  public:
    explicit AsioEngine(const EngineSetup& setup) : setup_(setup) {
        for (unsigned i = 0; i < std::max(setup.threads, 1u); ++i)
            loops_.push_back(std::make_unique<AsioLoop>(setup.router));
    }

    ~AsioEngine() override {
        for (auto& loop : loops_)
            loop->closeAll();
    }

    EngineKind kind() const override { return EngineKind::Asio; }

    std::string serve(Listener listener, AcceptDecider& accepts) override {
        std::error_code ec;
        const bool ipv6 = listener.ipv6();
        listener_.emplace(loops_.front()->context);
        listener_->assign(ipv6 ? asio::ip::tcp::v6() : asio::ip::tcp::v4(), listener.release(),
                          ec);
        if (ec) return "listener: " + ec.message();
        accepts_ = &accepts;
        pause_.emplace(loops_.front()->context);
        asio::post(loops_.front()->context, [this] { accept(); });
        std::vector<std::thread> threads;
        for (std::size_t i = 1; i < loops_.size(); ++i)
            threads.emplace_back([this, i] { loops_[i]->context.run(); });
        loops_.front()->context.run();
        stop();
        for (auto& thread : threads)
            thread.join();
        listener_->close(ec);
        for (auto& loop : loops_)
            loop->closeAll();
        return {};
    }

    void stop() override {
        for (auto& loop : loops_)
            loop->context.stop();
    }

  private:
    void accept() {
        incoming_.emplace(loops_[next_]->context);
        listener_->async_accept(*incoming_, [this](std::error_code ec) { onAccepted(ec); });
    }

    void onAccepted(std::error_code ec) {
        if (ec == asio::error::operation_aborted) return;
        if (!ec && setup_.acceptFault) ec = setup_.acceptFault();
        if (!ec) {
            accepts_->accepted();
            AsioLoop& target = *loops_[next_];
            next_ = (next_ + 1) % loops_.size();
            sockets::prepareAccepted(incoming_->native_handle());
            if (&target == loops_.front().get()) {
                startConnection(target, std::move(*incoming_));
            } else {
                asio::post(target.context, [&target, socket = std::move(*incoming_)]() mutable {
                    startConnection(target, std::move(socket));
                });
            }
            return accept();
        }
        const AfterAcceptFailure after = accepts_->failed(ec);
        std::error_code ignored;
        incoming_->close(ignored); // decided first: its client learns of nothing earlier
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
            return stop();
        }
    }

    EngineSetup setup_;
    std::vector<std::unique_ptr<AsioLoop>> loops_;
    std::optional<asio::ip::tcp::acceptor> listener_;
    AcceptDecider* accepts_ = nullptr;
    std::optional<Socket> incoming_; // the socket the pending accept fills
    std::optional<asio::steady_timer> pause_;
    std::size_t next_ = 0; // the loop the next connection goes to
};

} // namespace

std::unique_ptr<Engine> makeAsioEngine(const EngineSetup& setup) {
    return std::make_unique<AsioEngine>(setup);
}

} // namespace http::io
