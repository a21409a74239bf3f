// POSIX accept-failure codes sorted into the kinds the accept policy knows.
#include "http/io/accept_policy.hpp"

#include <cerrno>

namespace http::io {

AcceptFailure classifyAcceptFailure(const std::error_code& ec) {
    if (ec.category() != std::system_category() && ec.category() != std::generic_category()) {
        return AcceptFailure::Fatal;
    }
    switch (ec.value()) {
    case ECONNABORTED:
    case ECONNRESET:
        return AcceptFailure::Reset;
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
        return AcceptFailure::Exhaustion;
    default:
        return AcceptFailure::Fatal;
    }
}

} // namespace http::io
