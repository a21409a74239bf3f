// The io_uring ceiling: the same canned-reply loop as raw_epoll_server.cpp, on one io_uring.
// Multishot accept into fixed descriptors, a multishot receive per connection into a
// provided-buffer ring, every reply of a turn in one send per connection, one submit-and-wait
// per turn, and the deferred task running of a single-issuer ring. What it costs per request
// is what the kernel costs on this path; the real server's io_uring engine is measured
// against it.
//
// Usage: raw_uring_server PORT REPLY_FILE (as raw_epoll_server)
#include "canned_reply.hpp"
#include <algorithm>

#include <arpa/inet.h>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <liburing.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <string>
#include <string_view>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {

using canned::headEnd;
// Must be a power of two, since the ring mask is derived from it. Together the buffers take 1024 *
// 2048 bytes, 2 MiB, shared by all connections.
constexpr unsigned bufferCount = 1024;
constexpr unsigned bufferSize = 2048;

enum Op : std::uint64_t { Accept, Receive, Send, Close, Ignored };
// The operation sits in the low 8 bits and the slot above them, which complete() takes apart
// again: Send on slot 5 is 5 * 256 + 2 = 1282.
std::uint64_t tag(Op op, unsigned slot) { return (std::uint64_t{slot} << 8) | op; }

struct Connection {
    std::string pending; // the start of a request whose head has not fully arrived
    std::string out;     // replies not yet sent; out[0, sending) is in the kernel
    // Above zero while a send is in flight, which keeps queue() from starting a second one.
    std::size_t sending = 0;
    // Set while the slot is in toSend_, so a turn prepares at most one send for it.
    bool queued = false;
    bool closeAfterSend = false;
    // Whether the multishot receive is still armed, and so whether close() has something to
    // cancel.
    bool receiving = false;
    // Set once by close(); from then on data and send results for the slot are ignored, until an
    // accept reuses it.
    bool closing = false;
};

// Takes the error as an argument because liburing returns it negated instead of setting errno.
[[noreturn]] void fail(const char* what, int error) {
    std::fprintf(stderr, "%s: %s\n", what, std::strerror(error));
    std::exit(1);
}

using canned::asksToClose;
using canned::closingVariant;

// One number, the slot, ties everything together: it indexes both the ring's fixed descriptor
// table and connections_, and travels in each request's tag. Completions only fill `out` and queue
// the slot; the sends are prepared at the start of the next turn.
class RawServer {
  public:
    // `slots`: how many fixed descriptors, at most the open-file limit.
    RawServer(std::string reply, unsigned slots)
        : reply_(std::move(reply)), closing_(closingVariant(reply_)), connections_(slots) {}

    void run(unsigned short port) {
        const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int one = 1;
        setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        setsockopt(listener, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one); // inherited
        // Connections come once their first bytes are in, as the server's own listener has it.
        setsockopt(listener, IPPROTO_TCP, TCP_DEFER_ACCEPT, &one, sizeof one);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) < 0) {
            fail("bind", errno);
        }
        if (listen(listener, 65535) < 0) fail("listen", errno);

        io_uring_params params{};
        // Deferred task running requires the single-issuer flag, so only this thread may submit.
        // The completion queue is far larger than the 2048 submissions because one multishot
        // request posts many completions.
        params.flags =
            IORING_SETUP_SINGLE_ISSUER | IORING_SETUP_DEFER_TASKRUN | IORING_SETUP_CQSIZE;
        params.cq_entries = 16384;
        if (int rc = io_uring_queue_init_params(2048, &ring_, &params); rc < 0) {
            fail("io_uring_queue_init", -rc);
        }
        io_uring_register_ring_fd(&ring_);
        if (int rc =
                io_uring_register_files_sparse(&ring_, static_cast<unsigned>(connections_.size()));
            rc < 0) {
            fail("io_uring_register_files_sparse", -rc);
        }
        // The kernel wants the buffer ring page-aligned, which mmap guarantees. The registration
        // leaves the group id at zero, the group receive() asks for.
        void* mapped = mmap(nullptr, bufferCount * sizeof(io_uring_buf), PROT_READ | PROT_WRITE,
                            MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        buffers_ = static_cast<io_uring_buf_ring*>(mapped);
        io_uring_buf_reg registration{};
        registration.ring_addr = reinterpret_cast<std::uint64_t>(mapped);
        registration.ring_entries = bufferCount;
        if (int rc = io_uring_register_buf_ring(&ring_, &registration, 0); rc < 0) {
            fail("io_uring_register_buf_ring", -rc);
        }
        // Sized once, before the kernel learns any address in it; resizing later would leave the
        // ring pointing at freed memory.
        memory_.resize(std::size_t{bufferCount} * bufferSize);
        io_uring_buf_ring_init(buffers_);
        // Each buffer is staged at its own offset from a tail that has not moved, then one advance
        // publishes them all.
        for (unsigned id = 0; id < bufferCount; ++id)
            giveBack(id, false);
        io_uring_buf_ring_advance(buffers_, bufferCount);

        listener_ = listener;
        armAccept();
        for (;;) {
            for (unsigned slot : toSend_) {
                Connection& c = connections_[slot];
                c.queued = false;
                // The slot may have been closed after it was queued.
                if (c.closing) continue;
                c.sending = c.out.size();
                io_uring_sqe* e = sqe();
                // Without MSG_NOSIGNAL, a peer that has gone away could end the process with
                // SIGPIPE.
                io_uring_prep_send(e, static_cast<int>(slot), c.out.data(), c.sending,
                                   MSG_NOSIGNAL);
                e->flags |= IOSQE_FIXED_FILE;
                io_uring_sqe_set_data64(e, tag(Send, slot));
            }
            toSend_.clear();
            io_uring_submit_and_wait(&ring_, 1);
            unsigned head = 0, seen = 0;
            io_uring_cqe* cqe = nullptr;
            io_uring_for_each_cqe(&ring_, head, cqe) {
                complete(*cqe);
                ++seen;
            }
            // The entries are released together after the loop, since the kernel may overwrite
            // them once the head moves.
            io_uring_cq_advance(&ring_, seen);
        }
    }

  private:
    // A full submission queue is submitted early to make room, so callers get an entry without
    // checking for null.
    io_uring_sqe* sqe() {
        io_uring_sqe* e = io_uring_get_sqe(&ring_);
        while (e == nullptr) {
            io_uring_submit(&ring_);
            e = io_uring_get_sqe(&ring_);
        }
        return e;
    }

    // With `advance`, the buffer goes at the tail and is published at once. Without it, `id` is
    // also the offset from the tail, and the caller must publish.
    void giveBack(unsigned id, bool advance = true) {
        io_uring_buf_ring_add(buffers_, memory_.data() + std::size_t{id} * bufferSize, bufferSize,
                              static_cast<unsigned short>(id), io_uring_buf_ring_mask(bufferCount),
                              advance ? 0 : static_cast<int>(id));
        if (advance) io_uring_buf_ring_advance(buffers_, 1);
    }

    void armAccept() {
        io_uring_sqe* e = sqe();
        // The kernel picks a free slot and reports its index as the result, so the tag's slot of 0
        // means nothing here.
        io_uring_prep_multishot_accept_direct(e, listener_, nullptr, nullptr, 0);
        io_uring_sqe_set_data64(e, tag(Accept, 0));
    }

    void receive(unsigned slot) {
        io_uring_sqe* e = sqe();
        // No address or length is given: the kernel takes a buffer from group 0 for each
        // completion, so one completion carries at most 2048 bytes.
        io_uring_prep_recv_multishot(e, static_cast<int>(slot), nullptr, 0, 0);
        e->flags |= IOSQE_FIXED_FILE | IOSQE_BUFFER_SELECT;
        e->buf_group = 0;
        io_uring_sqe_set_data64(e, tag(Receive, slot));
        connections_[slot].receiving = true;
    }

    // Cancels the receive, then closes: a pending receive keeps the slot's socket open.
    void close(unsigned slot) {
        Connection& c = connections_[slot];
        if (c.closing) return;
        c.closing = true;
        if (c.receiving) {
            io_uring_sqe* e = sqe();
            // The cancel finds its target by user data, so this must be exactly the tag receive()
            // set.
            io_uring_prep_cancel64(e, tag(Receive, slot), 0);
            // A hard link makes the close wait for the cancel yet still run if the cancel fails,
            // for example because the receive has already ended.
            e->flags |= IOSQE_IO_HARDLINK;
            io_uring_sqe_set_data64(e, tag(Ignored, slot));
        }
        io_uring_sqe* e = sqe();
        io_uring_prep_close_direct(e, slot);
        io_uring_sqe_set_data64(e, tag(Close, slot));
    }

    void complete(const io_uring_cqe& cqe) {
        const auto op = static_cast<Op>(cqe.user_data & 0xff);
        const auto slot = static_cast<unsigned>(cqe.user_data >> 8);
        const bool more = (cqe.flags & IORING_CQE_F_MORE) != 0;
        switch (op) {
        case Accept:
            if (cqe.res >= 0) {
                // Clears what the slot's previous connection left behind, `closing` included.
                connections_[static_cast<unsigned>(cqe.res)] = Connection{};
                receive(static_cast<unsigned>(cqe.res));
            }
            if (!more) armAccept();
            return;
        case Receive: {
            Connection& c = connections_[slot];
            // A completion without the "more" flag is the receive's last; it must be armed again
            // to hear from the peer.
            if (!more) c.receiving = false;
            if (cqe.res > 0) {
                const unsigned id = cqe.flags >> IORING_CQE_BUFFER_SHIFT;
                if (!c.closing) {
                    serve(slot, {memory_.data() + std::size_t{id} * bufferSize,
                                 static_cast<std::size_t>(cqe.res)});
                }
                // Returned only after serve(), which reads straight from the buffer, and returned
                // even for a closing connection, or the pool would shrink.
                giveBack(id);
                if (!more && !c.closing) receive(slot);
            } else if (cqe.res == -ENOBUFS) {
                // Running out of buffers ends the receive but not the connection.
                if (!c.closing) receive(slot);
            } else if (cqe.res != -ECANCELED) {
                // Zero is the peer's end of stream. A cancelled receive is left alone because
                // close() caused it.
                close(slot);
            }
            return;
        }
        case Send: {
            Connection& c = connections_[slot];
            if (c.closing) return;
            if (cqe.res < 0) return close(slot);
            // A send may be short: if 450 of 600 bytes went out, the remaining 150 move to the
            // front and are queued again. `sending` is cleared first, or queue() would refuse.
            c.out.erase(0, static_cast<std::size_t>(cqe.res));
            c.sending = 0;
            if (!c.out.empty()) return queue(slot);
            if (c.closeAfterSend) close(slot);
            return;
        }
        case Close:
        case Ignored:
            return;
        }
    }

    void queue(unsigned slot) {
        Connection& c = connections_[slot];
        // While a send is in flight nothing is lost by returning: its completion queues whatever
        // remains.
        if (c.queued || c.sending > 0) return;
        c.queued = true;
        toSend_.push_back(slot);
    }

    // Appends one reply per complete head and keeps the tail for the next receive. Joining new
    // bytes to `pending` before searching finds a blank line split between two receives.
    void serve(unsigned slot, std::string_view bytes) {
        Connection& c = connections_[slot];
        if (!c.pending.empty()) {
            c.pending.append(bytes);
            bytes = c.pending;
        }
        std::size_t consumed = 0;
        for (;;) {
            const std::size_t end = bytes.find(headEnd, consumed);
            if (end == std::string_view::npos) break;
            const std::string_view head = bytes.substr(consumed, end + headEnd.size() - consumed);
            consumed = end + headEnd.size();
            if (asksToClose(head)) {
                c.out += closing_;
                c.closeAfterSend = true;
                // Whatever follows a closing request is discarded, not kept as pending.
                consumed = bytes.size();
                break;
            }
            c.out += reply_;
        }
        // Copied before the swap because `bytes` may be a view into `pending` itself.
        std::string rest(bytes.substr(consumed));
        c.pending.swap(rest);
        if (!c.out.empty()) queue(slot);
    }

    // Declared before closing_, which is built from it; members are initialised in declaration
    // order.
    const std::string reply_;
    const std::string closing_;
    std::vector<Connection> connections_;
    std::vector<unsigned> toSend_;
    std::vector<char> memory_;
    io_uring ring_{};
    io_uring_buf_ring* buffers_ = nullptr;
    int listener_ = -1;
};

} // namespace

int main(int argc, char** argv) {
    std::string reply = canned::readReply(argc, argv);
    if (reply.empty()) return 2;
    const rlim_t limit = canned::raiseOpenFileLimit();
    // Leaves 64 descriptors for everything else and caps the table: a limit of 1024 gives 960
    // slots, a limit of 1048576 gives 65536.
    const auto slots = static_cast<unsigned>(std::min<rlim_t>(limit - 64, 65536));
    static RawServer server(std::move(reply), slots);
    server.run(static_cast<unsigned short>(std::atoi(argv[1])));
}
