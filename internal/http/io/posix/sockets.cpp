// The POSIX forms of the few socket calls that differ per system.
#include "http/io/sockets.hpp"

#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

namespace http::io::sockets {
namespace {

bool setInt(int fd, int level, int option, int value) {
    return ::setsockopt(fd, level, option, &value, sizeof value) == 0;
}

} // namespace

const NativeSocket invalid = -1;

void startUp() {}

NativeSocket openStream(int family) { return ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0); }

void close(NativeSocket socket) { ::close(socket); }

int lastError() { return errno; }

std::string errorText(int code) { return std::strerror(code); }

bool prepareListener(NativeSocket fd) {
    // Linux copies these from the listener into every socket it accepts, which saves five
    // system calls per connection.
    setInt(fd, IPPROTO_TCP, TCP_NODELAY, 1);
    setInt(fd, SOL_SOCKET, SO_KEEPALIVE, 1);
    setInt(fd, IPPROTO_TCP, TCP_KEEPIDLE, 15);
    setInt(fd, IPPROTO_TCP, TCP_KEEPINTVL, 15);
    setInt(fd, IPPROTO_TCP, TCP_KEEPCNT, 9);
    // A connection is handed over once its first bytes are in (or after a second of silence),
    // so the loop reads and answers it as it takes it in: no wait, no registration in vain for
    // a client that asks once and goes.
    setInt(fd, IPPROTO_TCP, TCP_DEFER_ACCEPT, 1);
    // Without it a restarted server cannot bind for a minute after it closed connections
    // itself; on Linux it never lets two listeners share a port.
    return setInt(fd, SOL_SOCKET, SO_REUSEADDR, 1);
}

// Everything was inherited from the listener.
void prepareAccepted(NativeSocket) {}

} // namespace http::io::sockets
