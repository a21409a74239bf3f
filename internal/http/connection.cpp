#include "http/connection.hpp"

#include "http/detached_task.hpp"
#include "http/per_thread.hpp"
#include "http/session.hpp"

#include <array>
#include <asio/steady_timer.hpp>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace http {
namespace {

// How long a closing connection keeps discarding what the client still sends, so that its
// close does not reset the connection before the client has read the reply.
constexpr auto lingerTime = std::chrono::milliseconds(500);
constexpr std::size_t readChunk = 64 * 1024;
// What the read that a waiting connection keeps pending can take. Every idle connection holds
// this much, so it is small: a short request such as curl's or a benchmark's (with
// "Connection: close" too) fits, and the rest of a longer one is read on into the thread's read
// area.
constexpr std::size_t waitingReadSize = 96;

using OutputBuffer = std::unique_ptr<std::string>;

// Output buffers are lent to a connection only while they hold bytes, so idle connections hold
// none; each I/O thread keeps its own spares.
class OutputPool {
  public:
    OutputBuffer take() {
        if (spares_.empty()) {
            auto fresh = std::make_unique<std::string>();
            fresh->reserve(16 * 1024);
            return fresh;
        }
        OutputBuffer buffer = std::move(spares_.back());
        spares_.pop_back();
        return buffer;
    }
    void give(OutputBuffer buffer) {
        // A buffer grown by a pipelining burst is freed, not kept: the spares stay small.
        if (buffer->capacity() <= 64 * 1024 && spares_.size() < 64) {
            buffer->clear();
            spares_.push_back(std::move(buffer));
        }
    }

  private:
    std::vector<OutputBuffer> spares_;
};

// A connection's output buffer, borrowed from its thread's pool while it holds bytes.
class LentOutput {
  public:
    LentOutput() = default;
    LentOutput(LentOutput&&) noexcept = default;
    LentOutput& operator=(LentOutput&&) = delete;
    ~LentOutput() { giveBack(); }

    std::string& borrow() {
        if (!buffer_) buffer_ = perThread<OutputPool>().take();
        return *buffer_;
    }
    void giveBackIfEmpty() {
        if (buffer_ && buffer_->empty()) giveBack();
    }

  private:
    void giveBack() {
        if (buffer_) perThread<OutputPool>().give(std::move(buffer_));
    }

    OutputBuffer buffer_;
};

// Where each read lands first. A connection copies bytes out of it only when a request is
// left incomplete, which a warm keep-alive connection never does.
using ReadArea = std::array<char, readChunk>;
ReadArea& readArea() { return perThread<ReadArea>(); }

// Where a closing connection's leftover input is dropped. Kept apart from the read area
// because an asynchronous read may fill it at any moment (on Windows the kernel writes into
// it when the data arrives) while other connections of the thread use the read area.
struct DiscardArea {
    std::array<char, 4096> bytes;
};
DiscardArea& discardArea() { return perThread<DiscardArea>(); }

// Writes as much of `bytes` as the socket takes now, without waiting. Most replies fit the
// socket's buffer, so most never suspend the task.
std::size_t writeAllNow(Socket& socket, std::string_view bytes, std::error_code& ec) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        sent += socket.writeNow(asio::buffer(bytes.data() + sent, bytes.size() - sent), ec);
        if (ec) break;
    }
    return sent;
}

bool wouldBlock(const std::error_code& ec) {
    return ec == asio::error::would_block || ec == asio::error::try_again;
}

// Closes after a reply. close() sends the FIN itself, but resets the connection if unread input
// is left, and the client may then lose the reply: unless the last read found the socket empty,
// drop what has arrived first.
void closeNow(Socket& socket, bool drained) {
    std::error_code ec;
    auto& area = discardArea().bytes;
    for (int i = 0; i < 16 && !drained; ++i) {
        socket.readNow(asio::buffer(area), ec, drained);
        if (ec) break;
    }
    socket.close(ec);
}

// Closes after a reply to a client that may still be sending: sends the FIN, reads and drops
// what the client still sends for `lingerTime`, then closes. A task of its own, so that the
// frames of the connections that never linger stay small.
DetachedTask lingerThenClose(Socket socket) {
    std::error_code ec;
    socket.shutdown(Socket::shutdown_send, ec);
    // The timer's handler may already be queued when the reads end on their own, and then runs
    // after this task and its socket are gone: it must check that it is still wanted.
    const auto reading = std::make_shared<bool>(true);
    asio::steady_timer deadline(socket.get_executor(), lingerTime);
    deadline.async_wait([&socket, reading](std::error_code error) {
        if (!error && *reading) socket.cancel();
    });
    auto& area = discardArea().bytes;
    for (;;) {
        const IoResult read = co_await awaitIo(
            [&](ResumeTask done) { socket.async_read_some(asio::buffer(area), std::move(done)); });
        if (read.error) break;
    }
    *reading = false;
    deadline.cancel();
    socket.close(ec);
}

// Makes `pending` hold exactly the bytes of `input`, which lie either in a read buffer or at the
// end of `pending` itself, and points `input` at them.
void keepUnconsumed(std::unique_ptr<std::string>& pending, std::string_view& input) {
    if (input.empty()) {
        pending.reset();
        return;
    }
    if (!pending) pending = std::make_unique<std::string>();
    std::string& kept = *pending;
    if (kept.empty() || input.data() < kept.data() || input.data() > kept.data() + kept.size()) {
        kept.assign(input);
    } else {
        kept.erase(0, kept.size() - input.size());
    }
    input = kept;
}

// What the connection task waits for next.
enum class Wait { Readable, Writable, Close, Linger, Gone };

// A connection and everything it does between two waits, as plain synchronous code: its task
// below only waits, so the task's frame, which every idle connection keeps, stays small.
class Connection {
  public:
    Connection(Socket socket, const Router& router)
        : socket_(std::move(socket)), session_(router) {}
    Connection(Connection&&) noexcept = default;

    Socket& socket() { return socket_; }
    bool drained() const { return drained_; }

    // The wait the task suspends on. The readable wait is a read into the waiting buffer, so
    // that a warm connection's request costs one read.
    auto waitFor(Wait wait) {
        return wait == Wait::Readable
                   ? awaitSocket(socket_, SocketWait::Read, asio::buffer(waiting_))
                   : awaitSocket(socket_, SocketWait::Writable);
    }

    // Carries on after the wait `waited` ended with `result`; says what to wait for next.
    Wait onWaited(Wait waited, const IoResult& result) {
        if (waited == Wait::Readable) return onReceived(result);
        return result.error ? Wait::Gone : onWritable();
    }

  private:
    // Answers what the waiting read brought; when it filled the waiting buffer, reads on behind
    // those bytes in the read area first, so that requests are answered from one place.
    Wait onReceived(const IoResult& received) {
        if (received.error == asio::error::eof) {
            ended_ = true;
        } else if (received.error) {
            return Wait::Gone; // reset or failed: no one to answer
        }
        drained_ = ended_ || (shortReadDrains && received.bytes < waiting_.size());
        if (received.bytes == waiting_.size()) {
            std::memcpy(readArea().data(), waiting_.data(), waiting_.size());
            return onReadable(waiting_.size());
        }
        const Wait wait = take({waiting_.data(), received.bytes});
        if (wait != Wait::Readable) return wait;
        return ended_ ? Wait::Gone : afterIdle();
    }

    // Reads what has arrived behind the `carried` bytes already at the start of the read area,
    // answers every complete request and sends what the socket takes.
    Wait onReadable(std::size_t carried = 0) {
        for (;;) {
            auto& area = readArea();
            std::error_code ec;
            bool drained = false;
            std::size_t n = socket_.readNow(asio::buffer(area) + carried, ec, drained);
            if (wouldBlock(ec)) {
                if (carried == 0) return afterIdle();
                n = 0;
            } else if (ec == asio::error::eof) {
                ended_ = true;
            } else if (ec) {
                return Wait::Gone; // reset or failed: no one to answer
            }
            drained_ = drained;
            n += std::exchange(carried, 0);
            const Wait wait = take({area.data(), n});
            if (wait != Wait::Readable) return wait;
            if (ended_) return Wait::Gone;
            // Drained, or where a read cannot tell, a short read very likely did.
            if (drained || n < area.size()) return afterIdle();
        }
    }

    // Sends the rest of what could not be sent, then carries on where answering stopped.
    Wait onWritable() {
        drained_ = false; // more may have arrived while the task waited
        if (!flush()) return unsentError_ ? Wait::Gone : Wait::Writable;
        switch (afterSend_) {
        case Next::Close:
            return Wait::Close;
        case Next::LingerClose:
            return Wait::Linger;
        case Next::Continue: {
            const Wait wait = answer(pending_ ? std::string_view(*pending_) : "");
            return wait == Wait::Readable && !ended_ ? onReadable() : wait;
        }
        case Next::Read:
            break;
        }
        return ended_ ? Wait::Gone : onReadable();
    }

    // Answers what the requests pending so far and `received` complete.
    Wait take(std::string_view received) {
        if (!pending_) return answer(received);
        pending_->append(received);
        return answer(*pending_);
    }

    // Lets the Session answer `input`, keeps what it did not consume, and sends.
    Wait answer(std::string_view input) {
        std::string& out = output_.borrow();
        for (;;) {
            const Progress progress = session_.process(input, ended_, out);
            input.remove_prefix(progress.consumed);
            // The read area is shared by every connection of this thread and the next read
            // overwrites the waiting buffer: keep what is left of the input before the task
            // can be suspended.
            keepUnconsumed(pending_, input);
            toSend_ = progress.sendable;
            afterSend_ = progress.next;
            if (!flush()) return unsentError_ ? Wait::Gone : Wait::Writable;
            switch (progress.next) {
            case Next::Close:
                return Wait::Close;
            case Next::LingerClose:
                return Wait::Linger;
            case Next::Continue:
                continue;
            case Next::Read:
                return Wait::Readable;
            }
        }
    }

    // Writes out[0, toSend_) as far as the socket takes it now; true when all of it went.
    bool flush() {
        std::string& out = output_.borrow();
        std::error_code ec;
        const std::size_t sent = writeAllNow(socket_, {out.data(), toSend_}, ec);
        out.erase(0, sent);
        toSend_ -= sent;
        unsentError_ = toSend_ > 0 && !wouldBlock(ec);
        return toSend_ == 0;
    }

    // Nothing to do until the client sends more: hand the output buffer back meanwhile.
    Wait afterIdle() {
        output_.giveBackIfEmpty();
        return Wait::Readable;
    }

    Socket socket_;
    Session session_;
    // Received, not yet consumed: a partial request, rarely anything. Not taken from the pool,
    // as it may grow to the longest head allowed.
    std::unique_ptr<std::string> pending_;
    LentOutput output_;
    std::uint32_t toSend_ = 0; // bytes at the front of the output still to be sent
    Next afterSend_ = Next::Read;
    bool unsentError_ = false;
    bool ended_ = false;   // the client has closed its side
    bool drained_ = false; // the last read found no more input in the socket
    std::array<char, waitingReadSize> waiting_{};
};

DetachedTask serve(Connection connection) {
    Wait wait = Wait::Readable;
    while (wait == Wait::Readable || wait == Wait::Writable) {
        wait = connection.onWaited(wait, co_await connection.waitFor(wait));
    }
    if (wait == Wait::Close) closeNow(connection.socket(), connection.drained());
    if (wait == Wait::Linger) lingerThenClose(std::move(connection.socket()));
}

} // namespace

void serveConnection(Socket socket, const Router& router) {
    socket.adoptAccepted();
    serve(Connection(std::move(socket), router));
}

} // namespace http
