#include "http/serializer.hpp"

#include "http/ascii.hpp"
#include "http/http_date.hpp"
#include "http/per_thread.hpp"
#include "http/status.hpp"

#include <algorithm>
#include <charconv>
#include <vector>

namespace http {
namespace {

bool bodyAllowed(int status) {
    return !(status >= 100 && status < 200) && status != 204 && status != 304;
}

void appendNumber(std::string& out, std::uint64_t value, int base = 10) {
    char digits[24];
    const auto end = std::to_chars(digits, digits + sizeof digits, value, base).ptr;
    out.append(digits, end);
}

void appendField(std::string& out, std::string_view name, std::string_view value) {
    out += name;
    out += ": ";
    const std::size_t at = out.size();
    out += value;
    if (value.find_first_of("\r\n") != std::string_view::npos) {
        for (std::size_t i = at; i < out.size(); ++i) {
            if (out[i] == '\r' || out[i] == '\n') out[i] = ' ';
        }
    }
    out += "\r\n";
}

bool lessIgnoringCase(std::string_view a, std::string_view b) {
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(),
                                        [](char x, char y) { return toLower(x) < toLower(y); });
}

// A reply made in full: the status line, the handler's fields in name order, the server's own,
// the blank line and the body.
Appended frameReply(std::string& out, const ResponseWriter& w, const ReplyShape& shape,
                    std::string_view date) {
    Appended appended;
    appended.start = out.size();
    const int status = w.status();
    out += shape.http10 ? "HTTP/1.0 " : "HTTP/1.1 ";
    appendNumber(out, static_cast<std::uint64_t>(status));
    out += ' ';
    const std::string_view reason = statusText(status);
    if (reason.empty()) {
        out += "status code ";
        appendNumber(out, static_cast<std::uint64_t>(status));
    } else {
        out += reason;
    }
    out += "\r\n";

    // A handler sets a handful of fields: an insertion sort over reused storage is stable and
    // allocates nothing, where std::stable_sort takes a fresh buffer on every call.
    std::vector<std::size_t>& order = w.scratch().fieldOrder;
    order.clear();
    for (std::size_t i = 0; i < w.fieldCount(); ++i) {
        order.push_back(i);
        for (std::size_t j = order.size() - 1;
             j > 0 && lessIgnoringCase(w.fieldAt(order[j]).name, w.fieldAt(order[j - 1]).name);
             --j) {
            std::swap(order[j], order[j - 1]);
        }
    }
    for (std::size_t i : order)
        appendField(out, w.fieldAt(i).name, w.fieldAt(i).value);

    if (!w.hasField("Date")) appendField(out, "Date", date);
    const std::string_view body = w.body();
    if (shape.frame == BodyFrame::ContentLength && !w.hasField("Content-Length")) {
        out += "Content-Length: ";
        appendNumber(out, body.size());
        out += "\r\n";
    }
    appended.connectionAt = out.size();
    if (!shape.connection.empty()) appendField(out, "Connection", shape.connection);
    appended.connectionLength = out.size() - appended.connectionAt;
    if (shape.frame == BodyFrame::Chunked) out += "Transfer-Encoding: chunked\r\n";
    out += "\r\n";

    if (shape.isHead) return appended;
    switch (shape.frame) {
    case BodyFrame::None:
        break;
    case BodyFrame::ContentLength:
    case BodyFrame::UntilClose:
        out += body;
        break;
    case BodyFrame::Chunked:
        appendNumber(out, body.size(), 16);
        out += "\r\n";
        out += body;
        out += "\r\n0\r\n\r\n";
        break;
    }
    return appended;
}

// Replies longer than this are framed every time rather than kept: the copy would cost more
// than the framing saves, and every thread would hold on to its largest reply.
constexpr std::size_t maxKeptReply = 4096;

// The last reply this thread framed and everything its bytes depend on: the writer, the shape
// and the second that dates it. A link asked for again within the same second makes the same
// writer and shape, so its reply is copied rather than framed again.
struct LastReply {
    bool valid = false;
    std::time_t second = 0;
    ResponseWriter writer;
    bool http10 = false;
    bool isHead = false;
    BodyFrame frame = BodyFrame::None;
    std::string connection;
    std::string bytes;
    std::size_t connectionAt = 0; // from the reply's start
    std::size_t connectionLength = 0;

    bool matches(const ResponseWriter& w, const ReplyShape& shape, std::time_t now) const {
        return valid && second == now && http10 == shape.http10 && isHead == shape.isHead &&
               frame == shape.frame && connection == shape.connection && writer == w;
    }
};

} // namespace

BodyFrame chooseFrame(const ResponseWriter& w, bool isHead, bool http11) {
    if (!bodyAllowed(w.status())) return BodyFrame::None;
    if (w.hasField("Content-Length")) return BodyFrame::ContentLength; // framed by the handler
    const std::size_t size = w.body().size();
    // A HEAD reply with nothing written may still stand for a body of unknown size, so it
    // announces no length.
    if (isHead && size == 0) return BodyFrame::None;
    if (size <= maxBufferedBody) return BodyFrame::ContentLength;
    if (isHead) return BodyFrame::None;
    return http11 ? BodyFrame::Chunked : BodyFrame::UntilClose;
}

Appended appendReply(std::string& out, const ResponseWriter& w, const ReplyShape& shape,
                     std::time_t now) {
    LastReply& last = perThread<LastReply>();
    if (last.matches(w, shape, now)) {
        const std::size_t start = out.size();
        out += last.bytes;
        return {start, start + last.connectionAt, last.connectionLength};
    }
    const Appended appended = frameReply(out, w, shape, currentHttpDate(now));
    const std::size_t size = out.size() - appended.start;
    last.valid = size <= maxKeptReply;
    if (!last.valid) return appended;
    last.second = now;
    last.writer = w;
    last.http10 = shape.http10;
    last.isHead = shape.isHead;
    last.frame = shape.frame;
    last.connection.assign(shape.connection);
    last.bytes.assign(out, appended.start, size);
    last.connectionAt = appended.connectionAt - appended.start;
    last.connectionLength = appended.connectionLength;
    return appended;
}

Appended appendReply(std::string& out, const ResponseWriter& w, const ReplyShape& shape) {
    return appendReply(out, w, shape, std::time(nullptr));
}

} // namespace http
