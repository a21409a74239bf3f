// A handler's reply to wire bytes: the status line for the request's version, the handler's
// fields in name order, then the server's own "Date", "Content-Length", "Connection" and
// "Transfer-Encoding", the blank line and the body.
#pragma once

#include "http/response_writer.hpp"

#include <cstddef>
#include <ctime>
#include <string>
#include <string_view>

namespace http {

// A body written in one piece of at most this many bytes gets a "Content-Length".
inline constexpr std::size_t maxBufferedBody = 2048;

enum class BodyFrame {
    None,          // no body, and no length to announce (HEAD, 1xx, 204, 304)
    ContentLength, // "Content-Length" and the body
    Chunked,       // "Transfer-Encoding: chunked" (HTTP/1.1)
    UntilClose,    // the body runs until the connection closes (HTTP/1.0)
};

struct ReplyShape {
    bool http10 = false; // status line "HTTP/1.0" rather than "HTTP/1.1"
    bool isHead = false; // never any body bytes
    BodyFrame frame = BodyFrame::None;
    std::string_view connection; // the server's "Connection" value, "" for none
};

// How the body of `w` must be framed.
BodyFrame chooseFrame(const ResponseWriter& w, bool isHead, bool http11);

struct Appended {
    std::size_t start = 0;        // where the reply begins in `out`
    std::size_t connectionAt = 0; // where the server's "Connection" field is, or would go
    std::size_t connectionLength = 0;
};

// Appends the whole reply to `out`, dated `now` (seconds since the epoch) unless the handler set
// its own "Date". A CR or LF inside a field value is written as a blank, so no value can split
// the head. Each thread keeps the last reply it made with what it was made from; the same
// writer and shape within the same second get those bytes again without being framed anew.
Appended appendReply(std::string& out, const ResponseWriter& w, const ReplyShape& shape,
                     std::time_t now);
// The same, dated with the current second.
Appended appendReply(std::string& out, const ResponseWriter& w, const ReplyShape& shape);

} // namespace http
