// Asio reports the system's own codes in a category of its own; the front end hears every
// backend's failures in the system's category, so nothing above the Asio backend knows Asio.
#pragma once

#include <asio/error.hpp>
#include <system_error>

namespace http::io {

inline std::error_code systemCode(const std::error_code& ec) {
    if (ec.category() != asio::error::get_system_category()) return ec;
    return {ec.value(), std::system_category()};
}

} // namespace http::io
