// What the server does when accepting a connection fails, by the kind of failure. Each system
// reports the same three situations with codes of its own; the codes are named in one file per
// system (posix/accept_policy.cpp, windows/accept_policy.cpp), and every I/O engine asks here.
#pragma once

#include <system_error>

namespace http::io {

enum class AcceptFailure {
    Reset,      // the client went away before or during its accept: retry, say nothing
    Exhaustion, // out of descriptors, buffers or memory: log once per episode, back off, retry
    Fatal,      // anything else: log it and stop serving
};

AcceptFailure classifyAcceptFailure(const std::error_code& ec);

} // namespace http::io
