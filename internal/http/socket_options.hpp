// The socket settings the server uses, each in the form its operating system offers.
#pragma once

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <system_error>

namespace http {

// A connection's socket in the Asio engine: tied to the loop of the I/O thread that serves it,
// which makes it smaller than a socket that may be tied to any executor.
using Socket = asio::basic_stream_socket<asio::ip::tcp, asio::io_context::executor_type>;

// Before bind: the listener is not inherited by child processes, and (on Linux only) it may
// bind while connections it closed earlier linger in TIME_WAIT.
void prepareListener(asio::ip::tcp::acceptor& listener, std::error_code& ec);

// Every accepted connection has no-delay, and TCP keep-alive after 15 s idle, probing every
// 15 s, giving up after 9 probes: set here, or inherited from the listener where the system
// copies them.
void prepareAccepted(Socket& socket);

} // namespace http
