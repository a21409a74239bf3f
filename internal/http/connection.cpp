#include "http/connection.hpp"

#include "http/per_thread.hpp"
#include "http/session.hpp"
#include "http/use_tuple.hpp"

#include <array>
#include <asio/steady_timer.hpp>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace http {
namespace {

using asio::ip::tcp;

// How long a closing connection keeps discarding what the client still sends, so that its
// close does not reset the connection before the client has read the reply.
constexpr auto lingerTime = std::chrono::milliseconds(500);
constexpr std::size_t readChunk = 64 * 1024;

// Output buffers are lent to a connection only while it has something to send, so idle
// connections hold none; each I/O thread keeps its own spares.
class OutputPool {
  public:
    std::string take() {
        if (spares_.empty()) {
            std::string fresh;
            fresh.reserve(16 * 1024);
            return fresh;
        }
        std::string buffer = std::move(spares_.back());
        spares_.pop_back();
        return buffer;
    }
    void give(std::string& buffer) {
        // A buffer grown by a pipelining burst is freed, not kept: the spares stay small.
        if (buffer.capacity() <= 64 * 1024 && spares_.size() < 64) {
            buffer.clear();
            spares_.push_back(std::move(buffer));
        }
        std::string().swap(buffer);
    }

  private:
    std::vector<std::string> spares_;
};

OutputPool& outputPool() { return perThread<OutputPool>(); }

// A connection's output buffer, borrowed from its thread's pool while it holds bytes.
class LentOutput {
  public:
    LentOutput() = default;
    LentOutput(const LentOutput&) = delete;
    LentOutput& operator=(const LentOutput&) = delete;
    ~LentOutput() { giveBack(); }

    std::string& borrow() {
        if (!lent_) {
            buffer_ = outputPool().take();
            lent_ = true;
        }
        return buffer_;
    }
    void giveBackIfEmpty() {
        if (buffer_.empty()) giveBack();
    }

  private:
    void giveBack() {
        if (!lent_) return;
        outputPool().give(buffer_);
        lent_ = false;
    }

    std::string buffer_;
    bool lent_ = false;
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
std::size_t writeNow(tcp::socket& socket, std::string_view bytes, std::error_code& ec) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        sent += socket.write_some(asio::buffer(bytes.data() + sent, bytes.size() - sent), ec);
        if (ec) break;
    }
    return sent;
}

bool wouldBlock(const std::error_code& ec) {
    return ec == asio::error::would_block || ec == asio::error::try_again;
}

// Closes after the reply. A lingering close sends the FIN first, then reads and drops what the
// client still sends, for `lingerTime`; a plain one drops only what has already arrived.
asio::awaitable<void> closeGently(tcp::socket& socket, bool linger) {
    std::error_code ec;
    auto& area = discardArea().bytes;
    if (!linger) {
        // close() sends the FIN itself, but resets the connection if unread input is left.
        for (int i = 0; i < 16; ++i) {
            socket.read_some(asio::buffer(area), ec);
            if (ec) break;
        }
    } else {
        socket.shutdown(tcp::socket::shutdown_send, ec);
        // The timer's handler may already be queued when the reads end on their own, and then
        // runs after this task and its socket are gone: it must check that it is still wanted.
        const auto reading = std::make_shared<bool>(true);
        asio::steady_timer deadline(socket.get_executor(), lingerTime);
        deadline.async_wait([&socket, reading](std::error_code error) {
            if (!error && *reading) socket.cancel();
        });
        for (;;) {
            auto [error, n] = co_await socket.async_read_some(asio::buffer(area), useTuple);
            if (error) break;
        }
        *reading = false;
        deadline.cancel();
    }
    socket.close(ec);
}

// Makes `pending` hold exactly the bytes of `input`, which lie either in the read area or at
// the end of `pending` itself, and points `input` at them.
void keepUnconsumed(std::string& pending, std::string_view& input) {
    if (input.empty()) {
        if (pending.capacity() > 0) std::string().swap(pending);
    } else if (pending.empty() || input.data() < pending.data() ||
               input.data() > pending.data() + pending.size()) {
        pending.assign(input);
    } else {
        pending.erase(0, pending.size() - input.size());
    }
    input = pending;
}

// What the connection task waits for next.
enum class Wait { Readable, Writable, Close, Linger, Gone };

// Everything a connection does between two waits, as plain synchronous code: the coroutine
// below only waits, so its frame, which every idle connection keeps, stays small.
class Connection {
  public:
    Connection(tcp::socket& socket, const Router& router) : socket_(socket), session_(router) {}

    // Reads what has arrived, answers every complete request and sends what the socket takes.
    Wait onReadable() {
        for (;;) {
            auto& area = readArea();
            std::error_code ec;
            const std::size_t n = socket_.read_some(asio::buffer(area), ec);
            if (wouldBlock(ec)) return afterIdle();
            if (ec == asio::error::eof) {
                ended_ = true;
            } else if (ec) {
                return Wait::Gone; // reset or failed: no one to answer
            }
            std::string_view input(area.data(), n);
            if (!pending_.empty()) {
                pending_.append(input);
                input = pending_;
            }
            const Wait wait = answer(input);
            if (wait != Wait::Readable) return wait;
            if (ended_) return Wait::Gone;
            if (n < area.size()) return afterIdle(); // the socket is very likely drained
        }
    }

    // Sends the rest of what could not be sent, then carries on where answering stopped.
    Wait onWritable() {
        if (!flush()) return unsentError_ ? Wait::Gone : Wait::Writable;
        switch (afterSend_) {
        case Next::Close:
            return Wait::Close;
        case Next::LingerClose:
            return Wait::Linger;
        case Next::Continue: {
            std::string_view input = pending_;
            const Wait wait = answer(input);
            return wait == Wait::Readable && !ended_ ? onReadable() : wait;
        }
        case Next::Read:
            break;
        }
        return ended_ ? Wait::Gone : onReadable();
    }

  private:
    // Lets the Session answer `input`, keeps what it did not consume, and sends.
    Wait answer(std::string_view input) {
        std::string& out = output_.borrow();
        for (;;) {
            const Progress progress = session_.process(input, ended_, out);
            input.remove_prefix(progress.consumed);
            // The read area is shared by every connection of this thread: keep what is left of
            // the input before this task can be suspended.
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
        const std::size_t sent = writeNow(socket_, {out.data(), toSend_}, ec);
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

    tcp::socket& socket_;
    Session session_;
    std::string pending_; // received, not yet consumed: a partial request, rarely anything
    LentOutput output_;
    std::size_t toSend_ = 0; // bytes at the front of the output still to be sent
    Next afterSend_ = Next::Read;
    bool unsentError_ = false;
    bool ended_ = false; // the client has closed its side
};

} // namespace

asio::awaitable<void> serveConnection(tcp::socket socket, const Router& router) {
    std::error_code ec;
    socket.non_blocking(true, ec);
    Connection connection(socket, router);
    Wait wait = connection.onReadable();
    for (;;) {
        switch (wait) {
        case Wait::Readable: {
            auto [error] = co_await socket.async_wait(tcp::socket::wait_read, useTuple);
            if (error) co_return;
            wait = connection.onReadable();
            break;
        }
        case Wait::Writable: {
            auto [error] = co_await socket.async_wait(tcp::socket::wait_write, useTuple);
            if (error) co_return;
            wait = connection.onWritable();
            break;
        }
        case Wait::Close:
        case Wait::Linger:
            co_await closeGently(socket, wait == Wait::Linger);
            co_return;
        case Wait::Gone:
            co_return;
        }
    }
}

} // namespace http
