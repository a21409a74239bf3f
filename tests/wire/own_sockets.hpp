// The test process's own sockets, found by address: the server under test runs in this process,
// so its listener and the sockets it accepted are among this process's descriptors and can be
// read back (options, queues) without asking the server for them. Linux only.
#pragma once

#include <cstddef>

namespace testing_support {

// The listening socket bound to `port`; -1 when there is none.
int listenerOn(unsigned short port);

// The server's end of the one client connection to `port` that this process holds open, once the
// server has accepted it (waiting up to 20 s for that); -1 when there is no such client, or more
// than one.
int serverEndOfOnlyClient(unsigned short port);

// Waits until the server's end `fd` has received at least `bytes` bytes in all and the server
// has read every one of them out of the socket. False if that has not happened within 20 s.
bool awaitServerRead(int fd, std::size_t bytes);

} // namespace testing_support
