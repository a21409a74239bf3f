// Accepting on a non-blocking listener with accept4, for the backends that learn of waiting
// connections through readiness.
#pragma once

#include "http/io/posix/calls.hpp"
#include "platform/result.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sys/socket.h>
#include <system_error>

namespace http::io::posix {

inline platform::Error makeNonBlocking(int fd) {
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) {
        return failed("fcntl", errno);
    }
    return {};
}

// Accepts what is waiting while `accepting` stays on (reporting each connection, made with
// `flags`, or failure, may turn it off), until the queue is empty. True if it was found empty.
template <class Events>
bool acceptWhile(int listener, int flags, const bool& accepting, Events& events) {
    while (accepting) {
        const int fd = ::accept4(listener, nullptr, nullptr, flags);
        if (fd >= 0) {
            events.accepted(int{fd});
        } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
            return true;
        } else if (errno != EINTR) {
            events.acceptFailed(std::error_code(errno, std::system_category()));
        }
    }
    return false;
}

} // namespace http::io::posix
