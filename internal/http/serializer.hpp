// A handler's reply to wire bytes: the status line for the request's version, the handler's
// fields in name order, then the server's own "Date", "Content-Length", "Connection" and
// "Transfer-Encoding", the blank line and the body. It keeps nothing itself: what framing reuses
// lives in a ReplyCache its caller owns.
#pragma once

#include "http/http_date.hpp"
#include "http/reply_writer.hpp"

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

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
BodyFrame chooseFrame(const ReplyWriter& w, bool isHead, bool http11);

// What framing reuses from one reply to the next on one thread. The last reply framed is kept
// with everything its bytes depend on (the writer, the shape and the second that dates it): a
// link asked for again within the same second makes the same writer and shape, so its reply is
// copied rather than framed again.
struct ReplyCache {
    DateCache date;
    std::vector<std::size_t> fieldOrder; // the handler's fields in name order
    struct {
        bool valid = false;
        std::time_t second = 0;
        ReplyWriter writer;
        std::uint64_t mark = 0; // the writer's, 0 when it had none
        bool http10 = false;
        bool isHead = false;
        BodyFrame frame = BodyFrame::None;
        std::string connection;
        std::string bytes;
    } last;

    // Frees what one large reply grew.
    void shrinkGrown();
};

// Appends the whole reply to `out`, dated `now` (seconds since the epoch) unless the handler set
// its own "Date". A CR or LF inside a field value is written as a blank, so no value can split
// the head.
void appendReply(std::string& out, const ReplyWriter& w, const ReplyShape& shape, std::time_t now,
                 ReplyCache& cache);
// The same, dated with the current second.
void appendReply(std::string& out, const ReplyWriter& w, const ReplyShape& shape,
                 ReplyCache& cache);

} // namespace http
