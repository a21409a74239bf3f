#include "http/connection.hpp"

#include "http/per_thread.hpp"
#include "http/session.hpp"
#include "http/use_tuple.hpp"

#include <array>
#include <asio/read.hpp>
#include <asio/steady_timer.hpp>
#include <asio/write.hpp>
#include <chrono>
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
        if (buffer.capacity() <= 1024 * 1024 && spares_.size() < 256) {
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

// Closes after the reply: the FIN goes out first, then whatever the client still sends is
// read and dropped, for `lingerTime` or only what has already arrived.
asio::awaitable<void> closeGently(tcp::socket& socket, bool linger) {
    std::error_code ec;
    socket.shutdown(tcp::socket::shutdown_send, ec);
    auto& area = discardArea().bytes;
    if (!linger) {
        for (int i = 0; i < 16; ++i) {
            socket.read_some(asio::buffer(area), ec);
            if (ec) break;
        }
    } else {
        asio::steady_timer deadline(socket.get_executor(), lingerTime);
        deadline.async_wait([&socket](std::error_code error) {
            if (!error) socket.cancel();
        });
        for (;;) {
            auto [error, n] = co_await socket.async_read_some(asio::buffer(area), useTuple);
            if (error) break;
        }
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

} // namespace

asio::awaitable<void> serveConnection(tcp::socket socket, const Router& router) {
    std::error_code ec;
    socket.non_blocking(true, ec);
    Session session(router);
    std::string pending; // received, not yet consumed: a partial request, rarely anything
    LentOutput output;
    bool ended = false;
    bool mayHaveMore = true; // the last read filled the area: try again before waiting

    for (;;) {
        if (!mayHaveMore) {
            output.giveBackIfEmpty();
            auto [waitError] = co_await socket.async_wait(tcp::socket::wait_read, useTuple);
            if (waitError) co_return;
        }
        auto& area = readArea();
        const std::size_t n = socket.read_some(asio::buffer(area), ec);
        if (wouldBlock(ec)) {
            mayHaveMore = false;
            continue;
        }
        if (ec == asio::error::eof) {
            ended = true;
        } else if (ec) {
            co_return; // reset or failed: no one to answer
        }
        mayHaveMore = n == area.size();

        std::string_view input(area.data(), n);
        if (!pending.empty()) {
            pending.append(area.data(), n);
            input = pending;
        }
        if (input.empty() && !ended) continue;
        std::string& out = output.borrow();

        for (;;) {
            const Progress progress = session.process(input, ended, out);
            input.remove_prefix(progress.consumed);
            // The read area is shared by every connection of this thread: keep what is left of
            // the input before anything can suspend this task.
            keepUnconsumed(pending, input);
            if (progress.sendable > 0) {
                const std::string_view reply(out.data(), progress.sendable);
                const std::size_t sent = writeNow(socket, reply, ec);
                if (sent < reply.size()) {
                    if (!wouldBlock(ec)) co_return; // the peer is gone
                    auto [error, written] = co_await asio::async_write(
                        socket, asio::buffer(reply.substr(sent)), useTuple);
                    if (error) co_return;
                }
                out.erase(0, progress.sendable);
            }
            if (progress.next == Next::Close || progress.next == Next::LingerClose) {
                co_await closeGently(socket, progress.next == Next::LingerClose);
                co_return;
            }
            if (progress.next == Next::Read) break;
        }
        if (ended) co_return;
    }
}

} // namespace http
