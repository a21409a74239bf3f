// POSIX accept-failure codes sorted into the kinds the accept policy knows.
#include "http/io/accept_policy.hpp"

#include <asio/error.hpp>
#include <cerrno>

namespace http::io {

AcceptFailure classifyAcceptFailure(const std::error_code& ec) {
    // Asio reports system errors in a category of its own; the other backends in the
    // standard one.
    if (ec.category() != asio::error::get_system_category() &&
        ec.category() != std::system_category() && ec.category() != std::generic_category()) {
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
