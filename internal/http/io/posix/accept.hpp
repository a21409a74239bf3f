// Accepting on a non-blocking listener with accept4, for the backends that learn of waiting
// connections through readiness.
#pragma once

#include "http/io/accept_decider.hpp"
#include "http/io/front_end.hpp"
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

// Accepts what is waiting, at most `budget` (acceptBudget unless said), handing each socket
// (made with `flags`) or failure to the loop; returns how accepting goes on: Retry once the
// listener is ready again.
template <class Loop>
AfterAcceptFailure acceptWaiting(int listener, Loop& loop, int flags = SOCK_CLOEXEC,
                                 int budget = acceptBudget) {
    for (int i = 0; i < budget; ++i) {
        const int fd = ::accept4(listener, nullptr, nullptr, flags);
        AfterAcceptFailure after = AfterAcceptFailure::Retry;
        if (fd >= 0) {
            after = loop.accepted(int{fd});
        } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
            break;
        } else if (errno != EINTR) {
            after = loop.acceptFailed(std::error_code(errno, std::system_category()));
        }
        if (after != AfterAcceptFailure::Retry) return after;
    }
    return AfterAcceptFailure::Retry;
}

} // namespace http::io::posix
