// The few socket calls whose form differs between the systems, for the listener and the
// backends: each system's file (posix/sockets.cpp, windows/sockets.cpp) has them in its own
// terms. Everything else is the BSD socket interface both systems share.
#pragma once

#include <cstdint>
#include <string>

namespace http::io {

#ifdef _WIN32
using NativeSocket = std::uintptr_t; // SOCKET
#else
using NativeSocket = int;
#endif

namespace sockets {

extern const NativeSocket invalid;

// Makes the system's socket layer ready; once per process (Windows needs it before any call).
void startUp();
// A new TCP socket of `family`, not inherited by child processes, or `invalid`.
NativeSocket openStream(int family);
void close(NativeSocket socket);
// The code of the last failed socket call on this thread, and its text as the system words it.
int lastError();
std::string errorText(int code);

// Before bind. Options Linux copies into every accepted socket are set here; so is address
// reuse where it only allows a restart while old connections linger in TIME_WAIT (Linux), not
// where it would let two listeners share a port (Windows). Returns false if a required option
// failed (lastError() tells why).
bool prepareListener(NativeSocket listener);
// Every accepted connection has no-delay, and TCP keep-alive after 15 s idle, probing every
// 15 s, giving up after 9 probes: set here, or inherited from the listener where the system
// copies them.
void prepareAccepted(NativeSocket socket);

} // namespace sockets
} // namespace http::io
