// What the backends on POSIX system calls share beside accepting: a failed call as an Error,
// and the kernel's word on a connection's TCP state and its peer.
#pragma once

#include "http/io/backend.hpp"
#include "platform/result.hpp"

#include <cstdint>
#include <cstring>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <string>
#include <string_view>
#include <sys/socket.h>

namespace http::io::posix {

// "call: what the system says of `error`" (an errno value).
inline platform::Error failed(std::string_view call, int error) {
    return platform::Error(std::string(call) + ": " + std::strerror(error));
}

// The socket's TCP state (TCP_ESTABLISHED, TCP_CLOSE, ...), or 0 if the kernel will not say.
inline std::uint8_t tcpState(int fd) {
    std::uint8_t state = 0; // the first byte of tcp_info
    socklen_t size = sizeof state;
    return ::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &state, &size) == 0 ? state : 0;
}

// Makes the socket's close a reset: what the kernel has not sent is dropped.
inline void dropUnsentOnClose(int fd) {
    const ::linger now{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &now, sizeof now);
}

// What the socket's TCP state says of its peer.
inline Peer peer(int fd) {
    switch (tcpState(fd)) {
    case TCP_CLOSE:
        return Peer::Gone;
    case TCP_CLOSE_WAIT:
        return Peer::Finished;
    default:
        return Peer::Present;
    }
}

} // namespace http::io::posix
