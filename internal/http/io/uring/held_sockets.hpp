// The connections whose sockets the io_uring engine's rings hold. A pending request keeps its
// socket open, and the kernel tears a ring down only some time after its process has ended,
// so after a stop by SIGTERM or SIGINT clients would wait for the close of their connection.
// While sockets are held, those two signals first shut every held socket down, then end the
// process as they would have: at once, by that signal, with nothing else done. A signal that
// is ignored or handled by someone else is left as it is.
#pragma once

namespace http::io::held_sockets {

// Installs the signal handling; once per process, on the first call.
void install();
void hold(int fd);
void release(int fd);

} // namespace http::io::held_sockets
