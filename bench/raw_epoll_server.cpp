// The ceiling the server is measured against: one thread, one epoll set, no parsing beyond
// finding where each request head ends, and the same reply bytes for every request. Whatever
// it costs per request is what the kernel costs; anything the real server spends above that
// is its own.
//
// Usage: raw_epoll_server PORT REPLY_FILE
// REPLY_FILE holds the exact bytes of one reply (the script captures the real server's 302).
// Requests are answered in order, all complete ones found by one read in one write. A request
// that carries "Connection: close" gets the same reply with that field added, and then the
// connection is closed, as the real server does.
#include "canned_reply.hpp"

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <string>
#include <string_view>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {

using canned::headEnd;

struct Connection {
    std::string pending; // the start of a request whose head has not fully arrived
    std::string unsent;  // reply bytes the socket would not take yet
    bool closeAfterSend = false;
};

[[noreturn]] void fail(const char* what) {
    std::perror(what);
    std::exit(1);
}

using canned::asksToClose;
using canned::closingVariant;

class RawServer {
  public:
    RawServer(std::string reply) : reply_(std::move(reply)), closing_(closingVariant(reply_)) {}

    void run(unsigned short port) {
        listener_ = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (listener_ < 0) fail("socket");
        const int one = 1;
        setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        // Connections come once their first bytes are in, as the server's own listener has it.
        setsockopt(listener_, IPPROTO_TCP, TCP_DEFER_ACCEPT, &one, sizeof one);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) < 0) {
            fail("bind");
        }
        if (listen(listener_, 65535) < 0) fail("listen");

        epoll_ = epoll_create1(EPOLL_CLOEXEC);
        if (epoll_ < 0) fail("epoll_create1");
        watch(listener_, EPOLLIN, EPOLL_CTL_ADD);

        std::vector<epoll_event> events(1024);
        for (;;) {
            const int n = epoll_wait(epoll_, events.data(), static_cast<int>(events.size()), -1);
            if (n < 0) {
                if (errno == EINTR) continue;
                fail("epoll_wait");
            }
            for (int i = 0; i < n; ++i) {
                const int fd = events[i].data.fd;
                if (fd == listener_) {
                    acceptAll();
                    continue;
                }
                if (events[i].events & EPOLLOUT) {
                    if (!flush(fd)) continue;
                }
                if (events[i].events & (EPOLLIN | EPOLLHUP | EPOLLERR)) serve(fd);
            }
        }
    }

  private:
    void watch(int fd, std::uint32_t events, int op) {
        epoll_event event{};
        event.events = events;
        event.data.fd = fd;
        if (epoll_ctl(epoll_, op, fd, &event) < 0 && op != EPOLL_CTL_DEL) fail("epoll_ctl");
    }

    void acceptAll() {
        for (;;) {
            const int fd = accept4(listener_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (fd < 0) {
                if (errno == EINTR || errno == ECONNABORTED) continue;
                return; // EAGAIN, or out of descriptors until some close
            }
            const int one = 1;
            setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            if (static_cast<std::size_t>(fd) >= connections_.size()) {
                connections_.resize(static_cast<std::size_t>(fd) + 1024);
            }
            watch(fd, EPOLLIN, EPOLL_CTL_ADD);
        }
    }

    void drop(int fd) {
        close(fd); // also leaves the epoll set
        Connection& c = connections_[static_cast<std::size_t>(fd)];
        std::string().swap(c.pending);
        std::string().swap(c.unsent);
        c.closeAfterSend = false;
    }

    void serve(int fd) {
        Connection& c = connections_[static_cast<std::size_t>(fd)];
        const ssize_t n = read(fd, input_, sizeof input_);
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
        if (n <= 0) {
            drop(fd);
            return;
        }
        std::string_view bytes(input_, static_cast<std::size_t>(n));
        if (!c.pending.empty()) {
            c.pending.append(bytes);
            bytes = c.pending;
        }

        // Count the complete heads; the replies are all the same bytes.
        std::size_t answered = 0;
        std::size_t consumed = 0;
        bool closing = false;
        for (;;) {
            const std::size_t end = bytes.find(headEnd, consumed);
            if (end == std::string_view::npos) break;
            const std::string_view head = bytes.substr(consumed, end + headEnd.size() - consumed);
            consumed = end + headEnd.size();
            if (asksToClose(head)) {
                closing = true;
                break;
            }
            ++answered;
        }
        std::string rest(bytes.substr(consumed));
        if (closing) rest.clear();
        c.pending.swap(rest);

        if (answered == 0 && !closing) return;
        std::string_view out;
        if (answered == 1 && !closing) {
            out = reply_;
        } else {
            output_.clear();
            for (std::size_t i = 0; i < answered; ++i)
                output_ += reply_;
            if (closing) output_ += closing_;
            out = output_;
        }
        c.closeAfterSend = closing;
        answer(fd, c, out);
    }

    void answer(int fd, Connection& c, std::string_view out) {
        if (!c.unsent.empty()) {
            c.unsent.append(out);
            return;
        }
        const ssize_t n = write(fd, out.data(), out.size());
        if (n < 0 && errno != EAGAIN && errno != EINTR) {
            drop(fd);
            return;
        }
        const std::size_t written = n < 0 ? 0 : static_cast<std::size_t>(n);
        if (written == out.size()) {
            if (c.closeAfterSend) drop(fd);
            return;
        }
        c.unsent.assign(out.substr(written));
        watch(fd, EPOLLIN | EPOLLOUT, EPOLL_CTL_MOD);
    }

    // Sends what the socket refused earlier; false when the connection is gone.
    bool flush(int fd) {
        Connection& c = connections_[static_cast<std::size_t>(fd)];
        const ssize_t n = write(fd, c.unsent.data(), c.unsent.size());
        if (n < 0 && errno != EAGAIN && errno != EINTR) {
            drop(fd);
            return false;
        }
        if (n > 0) c.unsent.erase(0, static_cast<std::size_t>(n));
        if (!c.unsent.empty()) return true;
        std::string().swap(c.unsent);
        if (c.closeAfterSend) {
            drop(fd);
            return false;
        }
        watch(fd, EPOLLIN, EPOLL_CTL_MOD);
        return true;
    }

    const std::string reply_;
    const std::string closing_;
    int listener_ = -1;
    int epoll_ = -1;
    std::vector<Connection> connections_;
    std::string output_;
    char input_[64 * 1024];
};

} // namespace

int main(int argc, char** argv) {
    std::string reply = canned::readReply(argc, argv);
    if (reply.empty()) return 2;
    canned::raiseOpenFileLimit();
    std::signal(SIGPIPE, SIG_IGN);
    static RawServer server(std::move(reply));
    server.run(static_cast<unsigned short>(std::atoi(argv[1])));
}
