// The connections whose sockets the io_uring engine's rings hold. A pending request keeps its
// socket open, and the kernel tears a ring down only some time after its process has ended,
// so after a stop by SIGTERM or SIGINT clients would wait for the close of their connection.
// The program's stop-signal handling (platform::system::endAtOnceOnStopSignals) shuts every held
// socket down first.
#pragma once

namespace http::io::posix::held_sockets {

// Makes the record and hands its shutting down to the stop-signal handling; once per process.
void install();
void hold(int fd);
void release(int fd);

} // namespace http::io::posix::held_sockets
