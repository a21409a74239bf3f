/*
 * Sorts a failed accept by its error code: a connection aborted or reset, a shortage of
 * descriptors, buffers or memory, or anything else, which is fatal.
 */
#include "http/accept_policy.hpp"

#include <asio/error.hpp>

namespace http {

AcceptFailure classifyAcceptFailure(const std::error_code& ec) {
    if (ec == asio::error::connection_aborted || ec == asio::error::connection_reset) {
        return AcceptFailure::Reset;
    }
    if (ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
        ec == asio::error::no_memory) {
        return AcceptFailure::Exhaustion;
    }
    return AcceptFailure::Fatal;
}

} // namespace http
