// An accepted connection's socket, and the read its task waits on.
#pragma once

#include "http/detached_task.hpp"

#include <asio/buffer.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>

#if defined(ASIO_HAS_EPOLL) && !defined(ASIO_HAS_IOCP) && !defined(ASIO_HAS_IO_URING_AS_DEFAULT)
#define SHORTENER_EPOLL_READ 1
#include <asio/detail/reactor.hpp>
#include <cerrno>
#include <sys/socket.h>
#include <sys/uio.h>
#endif

namespace http {

#ifdef SHORTENER_EPOLL_READ

// Reads what has arrived into `into` (two bytes at least) without waiting, in one system call
// of two messages: all of `into` but its last byte, then that byte. What the second finds tells
// whether the first emptied the socket: nothing (it would block), the end of the stream, or
// more bytes. Returns the bytes read; `ec` is "eof" when the stream ended (after those bytes,
// if any) and "would block" when nothing had arrived; `drained` says the socket holds no more.
inline std::size_t receiveNow(int socket, asio::mutable_buffer into, std::error_code& ec,
                              bool& drained) {
    auto* data = static_cast<char*>(into.data());
    const std::size_t last = into.size() - 1;
    iovec parts[2] = {{data, last}, {data + last, 1}};
    mmsghdr messages[2] = {};
    for (int i = 0; i < 2; ++i) {
        messages[i].msg_hdr.msg_iov = &parts[i];
        messages[i].msg_hdr.msg_iovlen = 1;
    }
    int got = 0;
    do {
        got = ::recvmmsg(socket, messages, 2, MSG_DONTWAIT, nullptr);
    } while (got < 0 && errno == EINTR);
    drained = false;
    if (got < 0) {
        const bool empty = errno == EAGAIN || errno == EWOULDBLOCK;
        ec = empty ? std::error_code(asio::error::would_block)
                   : std::error_code(errno, asio::error::get_system_category());
        drained = empty;
        return 0;
    }
    const std::size_t first = messages[0].msg_len;
    ec.clear();
    if (first == 0 || (got == 2 && messages[1].msg_len == 0)) {
        ec = asio::error::eof;
        drained = true;
        return first;
    }
    if (got == 1) {
        drained = true; // the second message would have blocked
        return first;
    }
    data[first] = data[last]; // one more byte: keep it right behind the others
    return first + 1;
}

#endif

// Tied to the loop of the I/O thread that serves it: smaller than a socket that may be tied to
// any executor, which matters to idle connections.
class Socket : public asio::basic_stream_socket<asio::ip::tcp, asio::io_context::executor_type> {
  public:
    using basic_stream_socket::basic_stream_socket;

    // Readies a socket that accept() has just returned for readNow() and writeNow().
    void adoptAccepted() {
#ifdef SHORTENER_EPOLL_READ
        // Asio takes an adopted descriptor for a possible duplicate and removes it from the
        // event loop before closing it; a fresh one leaves the loop with its close.
        impl_.get_implementation().state_ &= ~asio::detail::socket_ops::possible_dup;
#else
        std::error_code ignored;
        non_blocking(true, ignored);
#endif
    }

    // Reads or writes what can be without waiting: "would block" when nothing can. A read may
    // also end the stream after its bytes ("eof" with bytes), and says whether it certainly
    // emptied the socket. On Linux each call says it must not wait, so the descriptor's own
    // mode needs no system call.
    std::size_t readNow(asio::mutable_buffer into, std::error_code& ec, bool& drained) {
#ifdef SHORTENER_EPOLL_READ
        return receiveNow(native_handle(), into, ec, drained);
#else
        const std::size_t n = read_some(into, ec);
        drained = ec == asio::error::would_block || ec == asio::error::eof;
        return n;
#endif
    }
    std::size_t writeNow(asio::const_buffer bytes, std::error_code& ec) {
#ifdef SHORTENER_EPOLL_READ
        const ssize_t n =
            ::send(native_handle(), bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n >= 0) {
            ec.clear();
            return static_cast<std::size_t>(n);
        }
        ec = errno == EAGAIN || errno == EWOULDBLOCK
                 ? std::error_code(asio::error::would_block)
                 : std::error_code(errno, asio::error::get_system_category());
        return 0;
#else
        return write_some(bytes, ec);
#endif
    }

#ifdef SHORTENER_EPOLL_READ
    // What the event loop keeps for this socket, for the wait below.
    asio::detail::reactor::per_descriptor_data& reactorData() {
        return impl_.get_implementation().reactor_data_;
    }

#endif
};

// What a connection task waits for: bytes read into a buffer, or room to write.
enum class SocketWait { Read, Writable };

#ifdef SHORTENER_EPOLL_READ

// A wait that the event loop completes when the socket becomes ready: a read performed then, or
// readiness to write. Asio's own read makes the loop try the next read at once even after a
// short one; on a keep-alive connection, whose client sends its next request only after our
// reply, that is a system call wasted on every request. This one reports a short read as
// having drained the socket, so the next read waits for the next readiness event instead.
class SocketOperation : public asio::detail::reactor_op {
  public:
    SocketOperation(SocketWait kind, int socket, asio::mutable_buffer into,
                    std::coroutine_handle<> task, IoResult& result)
        // Completed without being performed (cancelled, or the loop is going away): aborted.
        : reactor_op(asio::error::operation_aborted,
                     kind == SocketWait::Read ? &SocketOperation::read : &SocketOperation::ready,
                     &SocketOperation::complete),
          socket_(socket), into_(into), task_(task), result_(&result) {}

  private:
    // See receiveNow(): a peer that sent its request and then shut down its side needs no further
    // readiness event, which would never come.
    static status read(reactor_op* base) {
        auto* op = static_cast<SocketOperation*>(base);
        std::error_code ec;
        bool drained = false;
        op->bytes_transferred_ = receiveNow(op->socket_, op->into_, ec, drained);
        if (ec == asio::error::would_block) return not_done;
        op->ec_ = ec;
        return drained ? done_and_exhausted : done;
    }

    static status ready(reactor_op* base) {
        base->ec_ = {};
        return done;
    }

    // `owner` is null when the loop destroys the operation instead of completing it; the
    // task, whose frame holds this operation, goes with it.
    static void complete(void* owner, asio::detail::scheduler_operation* base,
                         const std::error_code&, std::size_t) {
        auto* op = static_cast<SocketOperation*>(base);
        const std::coroutine_handle<> task = op->task_;
        *op->result_ = {op->ec_, op->bytes_transferred_};
        if (owner) {
            task.resume();
        } else {
            task.destroy();
        }
    }

    int socket_;
    asio::mutable_buffer into_;
    std::coroutine_handle<> task_;
    IoResult* result_;
};

// A read by the wait below that brings fewer bytes than its buffer holds proves the socket
// had no more.
inline constexpr bool shortReadDrains = true;

// `co_await awaitSocket(socket, SocketWait::Read, buffer)` suspends the task until some bytes
// have been read into `buffer` (of two bytes at least), or the socket fails or ends, and gives
// the result: fewer bytes than the buffer holds means the socket had no more, and the end of
// the stream may come with the last bytes (error eof, bytes > 0). Like Asio's own operations,
// it never completes inside the call that starts it.
inline auto awaitSocket(Socket& socket, SocketWait kind, asio::mutable_buffer into = {}) {
    struct Awaiter {
        Awaiter(Socket& s, SocketWait k, asio::mutable_buffer b) : socket(s), kind(k), into(b) {}

        bool await_ready() const noexcept { return false; }
        void await_suspend(std::coroutine_handle<> task) noexcept {
            auto* op =
                new (storage) SocketOperation(kind, socket.native_handle(), into, task, result);
            using asio::detail::reactor;
            asio::use_service<reactor>(socket.get_executor().context())
                .start_op(kind == SocketWait::Read ? reactor::read_op : reactor::write_op,
                          socket.native_handle(), socket.reactorData(), op, false,
                          kind == SocketWait::Read);
        }
        IoResult await_resume() const noexcept { return result; }

        Socket& socket;
        SocketWait kind;
        asio::mutable_buffer into;
        IoResult result;
        alignas(SocketOperation) std::byte storage[sizeof(SocketOperation)];
    };
    return Awaiter(socket, kind, into);
}

#else

// A short read only makes it likely that the socket had no more.
inline constexpr bool shortReadDrains = false;

inline auto awaitSocket(Socket& socket, SocketWait kind, asio::mutable_buffer into = {}) {
    return awaitIo([&socket, kind, into](ResumeTask done) {
        if (kind == SocketWait::Read) {
            socket.async_read_some(into, std::move(done));
        } else {
            socket.async_wait(Socket::wait_write, std::move(done));
        }
    });
}

#endif

} // namespace http
