#include "http/socket_options.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

namespace http {
namespace {

void setInt(int fd, int level, int option, int value) {
    ::setsockopt(fd, level, option, &value, sizeof value);
}

} // namespace

void prepareListener(asio::ip::tcp::acceptor& listener, std::error_code& ec) {
    const int fd = listener.native_handle();
    ::fcntl(fd, F_SETFD, ::fcntl(fd, F_GETFD) | FD_CLOEXEC);
    // Linux copies these from the listener into every socket it accepts, which saves five
    // system calls per connection.
    setInt(fd, IPPROTO_TCP, TCP_NODELAY, 1);
    setInt(fd, SOL_SOCKET, SO_KEEPALIVE, 1);
    setInt(fd, IPPROTO_TCP, TCP_KEEPIDLE, 15);
    setInt(fd, IPPROTO_TCP, TCP_KEEPINTVL, 15);
    setInt(fd, IPPROTO_TCP, TCP_KEEPCNT, 9);
    // Without it a restarted server cannot bind for a minute after it closed connections
    // itself; on Linux it never lets two listeners share a port.
    listener.set_option(asio::socket_base::reuse_address(true), ec);
}

// Everything was inherited from the listener.
void prepareAccepted(Socket&) {}

} // namespace http
