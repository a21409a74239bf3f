#include "wire/own_sockets.hpp"

#include <arpa/inet.h>
#include <chrono>
#include <linux/sockios.h>
#include <linux/tcp.h> // tcp_info with its byte counts
#include <netinet/in.h>
#include <optional>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <thread>
#include <vector>

namespace testing_support {
namespace {

struct Ends {
    int fd;
    unsigned short local;
    std::optional<unsigned short> peer; // none for a listener
};

unsigned short portOf(const sockaddr_storage& address) {
    if (address.ss_family == AF_INET)
        return ntohs(reinterpret_cast<const sockaddr_in&>(address).sin_port);
    return ntohs(reinterpret_cast<const sockaddr_in6&>(address).sin6_port);
}

// Every TCP socket of this process with its ports. Descriptors may be closed and reused by the
// server's threads meanwhile; a caller that finds one checks it again before trusting it.
//
// The numbers are probed one by one rather than listed from /proc/self/fd: opening that directory
// takes a descriptor, and the number it gets may be one the io_uring engine has just closed
// through its ring, a close the thread sanitizer never sees, so it would report the reuse as a race.
std::vector<Ends> tcpSockets() {
    constexpr int highestProbed = 4095; // far above what any test here opens
    std::vector<Ends> found;
    for (int fd = 0; fd <= highestProbed; ++fd) {
        int type = 0;
        socklen_t length = sizeof type;
        if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &length) != 0 || type != SOCK_STREAM)
            continue;
        sockaddr_storage local{};
        length = sizeof local;
        if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) != 0) continue;
        if (local.ss_family != AF_INET && local.ss_family != AF_INET6) continue;
        Ends ends{fd, portOf(local), std::nullopt};
        sockaddr_storage peer{};
        length = sizeof peer;
        if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) == 0) {
            ends.peer = portOf(peer);
        }
        found.push_back(ends);
    }
    return found;
}

} // namespace

int listenerOn(unsigned short port) {
    for (const Ends& ends : tcpSockets()) {
        int listening = 0;
        socklen_t length = sizeof listening;
        if (ends.local == port && !ends.peer &&
            ::getsockopt(ends.fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &length) == 0 &&
            listening) {
            return ends.fd;
        }
    }
    return -1;
}

int serverEndOfOnlyClient(unsigned short port) {
    // The server may not have accepted the connection yet.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
        const std::vector<Ends> sockets = tcpSockets();
        std::optional<unsigned short> client;
        int clients = 0;
        for (const Ends& ends : sockets) {
            if (ends.peer == port && ends.local != port) {
                client = ends.local;
                ++clients;
            }
        }
        if (clients > 1) return -1;
        for (const Ends& ends : sockets) {
            if (client && ends.local == port && ends.peer == client) return ends.fd;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return -1;
}

bool awaitServerRead(int fd, std::size_t bytes) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
        tcp_info info{};
        socklen_t length = sizeof info;
        int unread = 0;
        if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &length) != 0 ||
            ::ioctl(fd, SIOCINQ, &unread) != 0) {
            return false;
        }
        if (info.tcpi_bytes_received >= bytes && unread == 0) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

} // namespace testing_support
