// Windows accept-failure codes sorted into the kinds the accept policy knows.
#include "http/io/accept_policy.hpp"

#include <winsock2.h>

namespace http::io {

// The codes of GetLastError and WSAGetLastError, as the backend reports them in the system's
// category; the two ranges do not overlap, so one switch holds both.
AcceptFailure classifyAcceptFailure(const std::error_code& ec) {
    if (ec.category() != std::system_category()) {
        return AcceptFailure::Fatal;
    }
    switch (ec.value()) {
    // The client went away before its accept completed. Windows reports that through the
    // accept's completion as ERROR_NETNAME_DELETED or WSAECONNRESET, Wine as
    // ERROR_UNEXP_NET_ERR ("Unexpected network error").
    case ERROR_NETNAME_DELETED:
    case ERROR_UNEXP_NET_ERR:
    case ERROR_CONNECTION_ABORTED:
    case WSAECONNRESET:
    case WSAECONNABORTED:
        return AcceptFailure::Reset;
    // No socket or memory for the next connection: making the socket the accept fills fails
    // with WSAEMFILE or WSAENOBUFS, and the system's own calls with the plain forms.
    case WSAEMFILE:
    case WSAENOBUFS:
    case ERROR_TOO_MANY_OPEN_FILES:
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
    case ERROR_NO_SYSTEM_RESOURCES:
        return AcceptFailure::Exhaustion;
    default:
        return AcceptFailure::Fatal;
    }
}

} // namespace http::io
