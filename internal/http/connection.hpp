// The task that serves one accepted connection: it reads, lets a Session answer, writes, and
// closes when the Session says so. An idle connection holds its task's frame, with a small
// buffer for the read it keeps pending, and nothing else.
#pragma once

#include "http/router.hpp"
#include "http/socket_options.hpp"

namespace http {

// Starts the task; it runs on the thread that calls this, which must run the socket's loop, and
// returns at the task's first wait.
void serveConnection(Socket socket, const Router& router);

} // namespace http
