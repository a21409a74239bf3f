// What a connection's socket does around the replies: the options every accepted socket carries,
// a lingering close told apart from a plain one, and a client that pipelines without reading.
// The sockets are read back from inside this process, where the server runs.
#include "http/router.hpp"
#include "support/wire.hpp"
#include "wire/own_sockets.hpp"

#include <arpa/inet.h>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <fcntl.h>
#include <future>
#include <gtest/gtest.h>
#include <linux/sockios.h>
#include <memory>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <string>
#include <string_view>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using testing_support::maskDate;
using testing_support::RawClient;
using testing_support::TestServer;

// "/body/<n>" answers with n bytes that show it if any is lost, doubled or reordered; any
// other path with the path itself.
http::Router bodyRouter() {
    http::Router router;
    router.handle("/",
                  [](http::ReplyWriter& w, const http::Request& request, http::HandlerBuffers&) {
                      constexpr std::string_view prefix = "/body/";
                      if (!request.path.starts_with(prefix)) {
                          w.write(request.path);
                          return;
                      }
                      std::size_t n = 0;
                      const std::string_view digits = request.path.substr(prefix.size());
                      std::from_chars(digits.data(), digits.data() + digits.size(), n);
                      std::string body(n, '\0');
                      for (std::size_t i = 0; i < n; ++i)
                          body[i] = static_cast<char>('a' + (i * 7 + n) % 26);
                      w.write(body);
                  });
    return router;
}

class ConnectionWire : public ::testing::Test {
  protected:
    const http::Router router = bodyRouter();
};

int intOption(int fd, int level, int option) {
    int value = -1;
    socklen_t length = sizeof value;
    if (::getsockopt(fd, level, option, &value, &length) != 0) return -1;
    return value;
}

TEST_F(ConnectionWire, AcceptedSocketsProbeIdlePeersAndSendWithoutDelay) {
    for (const char* address : {":0", "127.0.0.1:0"}) {
        SCOPED_TRACE(address);
        TestServer server(router, address);
        RawClient client(server.port());
        client.send("GET /a HTTP/1.1\r\nHost: a\r\n\r\n");
        ASSERT_NE(client.readReply(), ""); // the server has accepted the socket and served it
        const int fd = testing_support::serverEndOfOnlyClient(server.port());
        ASSERT_GE(fd, 0);
        EXPECT_EQ(intOption(fd, IPPROTO_TCP, TCP_NODELAY), 1);
        EXPECT_EQ(intOption(fd, SOL_SOCKET, SO_KEEPALIVE), 1);
        EXPECT_EQ(intOption(fd, IPPROTO_TCP, TCP_KEEPIDLE), 15);
        EXPECT_EQ(intOption(fd, IPPROTO_TCP, TCP_KEEPINTVL), 15);
        EXPECT_EQ(intOption(fd, IPPROTO_TCP, TCP_KEEPCNT), 9);
    }
}

// The listener hands a connection over once its first bytes are in, or after about a second of
// silence (the kernel's first SYN-ACK retransmission): a client that says nothing is taken in
// late, finds nothing to read, and is answered when it speaks.
TEST_F(ConnectionWire, AClientThatSaysNothingIsTakenInLateAndAnsweredWhenItSpeaks) {
    TestServer server(router, "127.0.0.1:0");
    const auto connected = std::chrono::steady_clock::now();
    RawClient client(server.port());
    ASSERT_GE(testing_support::serverEndOfOnlyClient(server.port()), 0);
    EXPECT_GE(std::chrono::steady_clock::now() - connected, std::chrono::milliseconds(500));
    client.send("GET /late HTTP/1.1\r\nHost: a\r\n\r\n");
    const std::string reply = client.readReply();
    EXPECT_TRUE(reply.starts_with("HTTP/1.1 200 OK\r\n")) << reply;
    EXPECT_TRUE(reply.ends_with("\r\n\r\n/late")) << reply;
}

TEST_F(ConnectionWire, ListenerIsNotInheritedByChildProcesses) {
    TestServer server(router, ":0");
    const int listener = testing_support::listenerOn(server.port());
    ASSERT_GE(listener, 0);
    EXPECT_TRUE(::fcntl(listener, F_GETFD) & FD_CLOEXEC);
}

// A plain blocking client socket, for reading exactly how the server ends a connection.
class PlainClient {
  public:
    explicit PlainClient(unsigned short port) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
        const timeval limit{10, 0}; // no read in these tests waits anywhere near this long
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    }
    ~PlainClient() { ::close(fd_); }
    PlainClient(const PlainClient&) = delete;
    PlainClient& operator=(const PlainClient&) = delete;

    bool connected() const { return connected_; }
    // Sends all of `bytes`; the errno that stopped it, or 0.
    int send(std::string_view bytes) {
        while (!bytes.empty()) {
            const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return errno;
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
        return 0;
    }
    // Reads until the end of the stream: what arrived, and 0 for an orderly end (FIN) or the
    // errno of a reset or time-out. A receive with a time-out is never restarted after a
    // signal, and on a busy machine one can come (seen under ThreadSanitizer): it is retried.
    std::pair<std::string, int> readToEnd() {
        std::string all;
        char chunk[65536];
        for (;;) {
            const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
            if (n < 0 && errno == EINTR) continue;
            if (n == 0) return {all, 0};
            if (n < 0) return {all, errno};
            all.append(chunk, static_cast<std::size_t>(n));
        }
    }
    void shutdownSend() { ::shutdown(fd_, SHUT_WR); }
    int fd() const { return fd_; }
    // Waits until the peer has acknowledged everything sent (true) or reset the connection
    // (false): the peer's system acknowledges data only while the socket is still open there.
    bool awaitAcknowledged() {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (std::chrono::steady_clock::now() < deadline) {
            int unacknowledged = 0;
            if (::ioctl(fd_, SIOCOUTQ, &unacknowledged) != 0) return false;
            if (intOption(fd_, SOL_SOCKET, SO_ERROR) > 0) return false; // a reset arrived
            if (unacknowledged == 0) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return false;
    }
    // A reset from the peer, as the next receive reports it.
    bool wasReset() {
        char byte;
        return ::recv(fd_, &byte, 1, MSG_DONTWAIT) < 0 && errno == ECONNRESET;
    }

  private:
    int fd_;
    bool connected_ = false;
};

// After a reply that ends a connection while the client may still be sending (a body too long
// to skip, a head too large), the server half-closes and reads on for a while, so that what the
// client sends meanwhile is dropped instead of answered with a reset that could destroy the
// reply before the client has read it. Other closing replies close plainly, and then anything
// the client sends after the end of the stream is answered with a reset.
TEST_F(ConnectionWire, LingersAfterRepliesThatCloseWhileTheClientMayStillBeSending) {
    const struct {
        const char* name;
        std::string request;
        std::string_view replyStart;
        bool lingers;
    } cases[] = {
        {"body too long to skip",
         "POST /x HTTP/1.1\r\nHost: a\r\nContent-Length: 100000000\r\n\r\n" +
             std::string(1000, 'b'),
         "HTTP/1.1 200 OK\r\n", true},
        {"head too large", "GET /x HTTP/1.1\r\nHost: a\r\nX-Fill: " + std::string(1100000, 'f'),
         "HTTP/1.1 431 ", true},
        {"client asked to close", "GET /x HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n",
         "HTTP/1.1 200 OK\r\n", false},
    };
    TestServer server(router);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PlainClient client(server.port());
        ASSERT_TRUE(client.connected());
        // The head too large may be refused before all of it is sent; that is no fault here.
        std::thread sender([&] { (void)client.send(c.request); });
        const auto [reply, end] = client.readToEnd();
        sender.join();
        EXPECT_TRUE(reply.starts_with(c.replyStart)) << reply.substr(0, 80);
        EXPECT_EQ(end, 0) << "the server's end of the stream was a reset, not a FIN";
        // Whatever the client sends after that end is read by a lingering server (and
        // acknowledged by its system), and refused with a reset after a plain close.
        const int sent = client.send(std::string(4096, 'z'));
        if (c.lingers) {
            EXPECT_EQ(sent, 0);
            EXPECT_TRUE(client.awaitAcknowledged()) << "reset while the server should linger";
            // The linger ends within generous bounds: the connection is closed in the end.
            bool reset = false;
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            while (!reset && std::chrono::steady_clock::now() < deadline) {
                reset = client.send("z") != 0 || !client.awaitAcknowledged();
                if (!reset) std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
            EXPECT_TRUE(reset) << "the lingering connection was never closed";
        } else {
            EXPECT_FALSE(sent == 0 && client.awaitAcknowledged())
                << "the closed connection acknowledged more data";
        }
    }
}

// Past a budget of pending output a connection stops answering pipelined requests until the
// client reads; a client that sends many requests and reads only later must still get every
// reply, whole and in order.
TEST_F(ConnectionWire, ClientThatPipelinesAndReadsLateGetsEveryReplyInOrder) {
    TestServer server(router);
    RawClient client(server.port());
    constexpr int requests = 1500;
    std::string all;
    for (int i = 0; i < requests; ++i)
        all += "GET /body/" + std::to_string(1000 + i % 997) + " HTTP/1.1\r\nHost: a\r\n\r\n";
    // The requests fit in the sockets' buffers, so the client can send them all without
    // reading; the replies, about 2 MB, do not.
    client.send(all);
    // Read only once the server's replies have backed up: its system holds bytes it cannot
    // send, because the client's receive window is full.
    const int serverEnd = testing_support::serverEndOfOnlyClient(server.port());
    ASSERT_GE(serverEnd, 0);
    int unsent = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline &&
           ::ioctl(serverEnd, SIOCOUTQNSD, &unsent) == 0 && unsent == 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_GT(unsent, 0) << "the replies never backed up";
    for (int i = 0; i < requests; ++i) {
        const std::size_t n = 1000 + static_cast<std::size_t>(i % 997);
        std::string body(n, '\0');
        for (std::size_t k = 0; k < n; ++k)
            body[k] = static_cast<char>('a' + (k * 7 + n) % 26);
        const std::string expected =
            "HTTP/1.1 200 OK\r\nDate: <date>\r\nContent-Length: " + std::to_string(n) + "\r\n\r\n" +
            body;
        const std::string reply = maskDate(client.readReply());
        if (reply != expected) {
            ADD_FAILURE() << "reply " << i << " of " << requests << ":\n" << reply.substr(0, 120);
            return;
        }
    }
}

// A client that sends far more than it reads makes the server keep input while its replies
// wait, up to a bound, and then stop reading: TCP holds the rest back. Once the client reads,
// the server must answer what it kept, read on where it stopped (with no new event to tell it
// that input is waiting), and see the end of the stream that arrived meanwhile.
TEST_F(ConnectionWire, ClientThatSendsFarMoreThanItReadsIsHeldBackThenAnsweredInFull) {
    TestServer server(router);
    PlainClient client(server.port());
    ASSERT_TRUE(client.connected());
    // About 6 MB of requests for 12 MB of replies: far past the sockets' buffers both ways and
    // past the input a connection keeps.
    constexpr int requests = 1500;
    const std::string request =
        "GET /body/8000 HTTP/1.1\r\nHost: a\r\nX-Fill: " + std::string(4000, 'f') + "\r\n\r\n";
    // A server that never reads on leaves the sender stuck: it gives up as the reader does.
    const timeval limit{10, 0};
    ::setsockopt(client.fd(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    int sendFailure = 0;
    std::thread sender([&] {
        for (int i = 0; i < requests && sendFailure == 0; ++i)
            sendFailure = client.send(request);
        client.shutdownSend();
    });
    // Read only once the server holds input unread while its replies are backed up. How much
    // the kernel then holds is the receive window it last offered, which it sizes itself: at
    // most 63 KiB in one run out of several on a busy machine, 64 KiB or more in the others.
    const int serverEnd = testing_support::serverEndOfOnlyClient(server.port());
    ASSERT_GE(serverEnd, 0);
    constexpr int heldBack = 32 * 1024;
    int unread = 0;
    int unsent = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline &&
           ::ioctl(serverEnd, SIOCINQ, &unread) == 0 &&
           ::ioctl(serverEnd, SIOCOUTQNSD, &unsent) == 0 && (unread < heldBack || unsent == 0)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_GE(unread, heldBack) << "the server never held input back";
    const auto [all, streamEnd] = client.readToEnd();
    sender.join();
    EXPECT_EQ(sendFailure, 0);
    EXPECT_EQ(streamEnd, 0) << "the connection did not end with a FIN";

    std::string body(8000, '\0');
    for (std::size_t k = 0; k < body.size(); ++k)
        body[k] = static_cast<char>('a' + (k * 7 + body.size()) % 26);
    const std::string expected = "HTTP/1.1 200 OK\r\nDate: <date>\r\nTransfer-Encoding: "
                                 "chunked\r\n\r\n1f40\r\n" +
                                 body + "\r\n0\r\n\r\n";
    constexpr std::string_view lastChunk = "\r\n0\r\n\r\n";
    std::size_t at = 0;
    for (int i = 0; i < requests; ++i) {
        const std::size_t end = all.find(lastChunk, at);
        const std::string reply = all.substr(
            at, end == std::string::npos ? std::string::npos : end + lastChunk.size() - at);
        if (maskDate(reply) != expected) {
            ADD_FAILURE() << "reply " << i << " of " << requests << ":\n" << reply.substr(0, 120);
            return;
        }
        at += reply.size();
    }
    EXPECT_EQ(at, all.size()) << "bytes after the last reply";
}

// A connection reads about 1 MiB at most in one turn of its loop, so that no client holds the
// loop for long; what is left is read next turn. Here a head of over 1 MiB and the end of the
// stream arrive while the loop is kept busy in a handler, so no event will come for what the
// first turn leaves unread: the connection must still read it, answer and close.
TEST_F(ConnectionWire, InputLeftOverByOneTurnIsReadTheNextWithoutAnotherEvent) {
    std::promise<void> release;
    const std::shared_future<void> released = release.get_future().share();
    http::Router waiting;
    waiting.handle(
        "/", [released](http::ReplyWriter& w, const http::Request& request, http::HandlerBuffers&) {
            if (request.path == "/wait") released.wait();
            w.write(request.path);
        });
    TestServer server(waiting);
    // Released however the test ends: the server's loop must not wait for ever.
    const auto setValue = [](std::promise<void>* p) { p->set_value(); };
    std::unique_ptr<std::promise<void>, decltype(setValue)> releaser(&release, setValue);
    PlainClient client(server.port());
    ASSERT_TRUE(client.connected());
    // Room in the server's socket for everything the client sends while the loop waits: past
    // net.core.rmem_max only with CAP_NET_ADMIN.
    const int serverEnd = testing_support::serverEndOfOnlyClient(server.port());
    ASSERT_GE(serverEnd, 0);
    const int room = 4 << 20;
    if (::setsockopt(serverEnd, SOL_SOCKET, SO_RCVBUFFORCE, &room, sizeof room) != 0) {
        ::setsockopt(serverEnd, SOL_SOCKET, SO_RCVBUF, &room, sizeof room);
    }
    if (intOption(serverEnd, SOL_SOCKET, SO_RCVBUF) < room) {
        GTEST_SKIP() << "a socket's receive buffer cannot hold 4 MiB here (net.core.rmem_max)";
    }
    ASSERT_EQ(client.send("GET /wait HTTP/1.1\r\nHost: a\r\n\r\n"), 0);
    const std::string big =
        "GET /big HTTP/1.1\r\nHost: a\r\nX-Fill: " + std::string(1050000, 'f') + "\r\n\r\n";
    ASSERT_EQ(client.send(big), 0);
    client.shutdownSend();
    ASSERT_TRUE(client.awaitAcknowledged()) << "the server's socket did not take it all";
    releaser.reset();

    const auto [all, streamEnd] = client.readToEnd();
    EXPECT_EQ(streamEnd, 0) << "the connection did not end with a FIN";
    EXPECT_EQ(maskDate(all.substr(0, all.find("/wait") + 5)),
              "HTTP/1.1 200 OK\r\nDate: <date>\r\nContent-Length: 5\r\n\r\n/wait");
    EXPECT_EQ(maskDate(all.substr(std::min(all.size(), all.find("/wait") + 5))),
              "HTTP/1.1 200 OK\r\nDate: <date>\r\nContent-Length: 4\r\n\r\n/big");
}

// What arrives on `fd` until it ends with `ending`, or until the stream ends or a read times out.
std::string readUntilEnding(int fd, std::string_view ending) {
    std::string all;
    char chunk[4096];
    while (!std::string_view(all).ends_with(ending)) {
        const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        all.append(chunk, static_cast<std::size_t>(n));
    }
    return all;
}

// One loop with thousands of kept-open connections, more than the 4,096 an io_uring loop names
// through its file table: those past it are named by their descriptors. Each answers a second
// request once all are open, and closes when its client ends; then as many again take the
// places the first ones left.
TEST_F(ConnectionWire, OneLoopKeepsThousandsOfConnectionsAndTakesAsManyAgainOnceTheyClose) {
    constexpr int connections = 4096 + 200;
    // Both ends of every connection are in this process.
    rlimit limit{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
    const rlim_t needed = 2 * connections + 256;
    if (limit.rlim_cur < needed) {
        rlimit raised{needed, std::max(limit.rlim_max, needed)};
        if (::setrlimit(RLIMIT_NOFILE, &raised) != 0) {
            GTEST_SKIP() << "needs " << needed << " descriptors; the limit is " << limit.rlim_max;
        }
    }
    TestServer server(router, "127.0.0.1:0", 1);
    // A path of its own for every request, which its reply's body repeats.
    const auto pathOf = [](int wave, int round, int i) {
        return "/w" + std::to_string(wave) + "r" + std::to_string(round) + "c" + std::to_string(i);
    };
    const auto expected = [](const std::string& path) {
        return "HTTP/1.1 200 OK\r\nDate: <date>\r\nContent-Length: " + std::to_string(path.size()) +
               "\r\n\r\n" + path;
    };
    for (int wave = 0; wave < 2; ++wave) {
        std::vector<std::unique_ptr<PlainClient>> clients;
        for (int i = 0; i < connections; ++i) {
            clients.push_back(std::make_unique<PlainClient>(server.port()));
            ASSERT_TRUE(clients.back()->connected()) << "connection " << i << " of wave " << wave;
        }
        for (int round = 0; round < 2; ++round) {
            for (int i = 0; i < connections; ++i) {
                const std::string request =
                    "GET " + pathOf(wave, round, i) + " HTTP/1.1\r\nHost: a\r\n\r\n";
                ASSERT_EQ(clients[i]->send(request), 0);
            }
            for (int i = 0; i < connections; ++i) {
                const std::string path = pathOf(wave, round, i);
                ASSERT_EQ(maskDate(readUntilEnding(clients[i]->fd(), path)), expected(path))
                    << "connection " << i << ", wave " << wave << ", round " << round;
            }
        }
        // The server closes each connection its client has ended: its end of the stream comes.
        for (auto& client : clients)
            client->shutdownSend();
        for (int i = 0; i < connections; ++i) {
            const auto [rest, streamEnd] = clients[i]->readToEnd();
            ASSERT_TRUE(rest.empty() && streamEnd == 0)
                << "connection " << i << " of wave " << wave << " was not closed";
        }
    }
}

} // namespace
