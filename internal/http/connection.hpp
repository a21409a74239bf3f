// The task that serves one accepted connection: it reads, lets a Session answer, writes, and
// closes when the Session says so. An idle connection holds no buffer.
#pragma once

#include "http/router.hpp"

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

namespace http {

asio::awaitable<void> serveConnection(asio::ip::tcp::socket socket, const Router& router);

} // namespace http
