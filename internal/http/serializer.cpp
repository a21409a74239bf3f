// Framing a reply into bytes, and reusing the last reply's bytes when nothing changed.
#include "http/serializer.hpp"

#include "http/ascii.hpp"
#include "http/status.hpp"
#include "platform/system.hpp"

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
    // Two scans for one byte each: find_first_of looks up every byte of a long value in turn.
    if (value.find('\r') != std::string_view::npos || value.find('\n') != std::string_view::npos) {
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

void appendStatusLine(std::string& out, bool http10, int status) {
    out += http10 ? "HTTP/1.0 " : "HTTP/1.1 ";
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
}

// The handler's fields in name order, through `order`.
void appendHandlerFields(std::string& out, const ReplyWriter& w, std::vector<std::size_t>& order) {
    // A handler sets a handful of fields: an insertion sort over reused storage is stable and
    // allocates nothing, where std::stable_sort takes a fresh buffer on every call.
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
}

// A reply made in full: the status line, the handler's fields in name order, the server's own,
// the blank line and the body.
void frameReply(std::string& out, const ReplyWriter& w, const ReplyShape& shape,
                std::string_view date, std::vector<std::size_t>& order) {
    appendStatusLine(out, shape.http10, w.status());
    appendHandlerFields(out, w, order);
    if (!w.hasField("Date")) appendField(out, "Date", date);
    const std::string_view body = w.body();
    if (shape.frame == BodyFrame::ContentLength && !w.hasField("Content-Length")) {
        out += "Content-Length: ";
        appendNumber(out, body.size());
        out += "\r\n";
    }
    if (!shape.connection.empty()) appendField(out, "Connection", shape.connection);
    if (shape.frame == BodyFrame::Chunked) out += "Transfer-Encoding: chunked\r\n";
    out += "\r\n";

    if (shape.isHead) return;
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
}

// Replies longer than this are framed every time rather than kept: the copy would cost more
// than the framing saves, and every thread would hold on to its largest reply.
constexpr std::size_t maxKeptReply = 4096;

bool sameAsLast(const ReplyCache& cache, const ReplyWriter& w, const ReplyShape& shape,
                std::time_t now) {
    const auto& last = cache.last;
    if (!(last.valid && last.second == now && last.http10 == shape.http10 &&
          last.isHead == shape.isHead && last.frame == shape.frame &&
          last.connection == shape.connection)) {
        return false;
    }
    // A mark names one reply whose every byte is as it was made: the same mark, the same reply.
    return (w.mark() != 0 && w.mark() == last.mark) || last.writer == w;
}

} // namespace

BodyFrame chooseFrame(const ReplyWriter& w, bool isHead, bool http11) {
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

void appendReply(std::string& out, const ReplyWriter& w, const ReplyShape& shape, std::time_t now,
                 ReplyCache& cache) {
    auto& last = cache.last;
    if (sameAsLast(cache, w, shape, now)) {
        out += last.bytes;
        return;
    }
    const std::size_t start = out.size();
    // Room for a long reply is made once, not by doubling as it is framed.
    if (w.body().size() > maxKeptReply) {
        out.reserve(start + 256 + w.fieldBytes() + 4 * w.fieldCount() + w.body().size());
    }
    frameReply(out, w, shape, cache.date.at(now), cache.fieldOrder);
    const std::size_t size = out.size() - start;
    last.valid = size <= maxKeptReply;
    if (!last.valid) return;
    last.second = now;
    last.writer = w;
    last.mark = w.mark();
    last.http10 = shape.http10;
    last.isHead = shape.isHead;
    last.frame = shape.frame;
    last.connection.assign(shape.connection);
    last.bytes.assign(out, start, size);
}

void appendReply(std::string& out, const ReplyWriter& w, const ReplyShape& shape,
                 ReplyCache& cache) {
    appendReply(out, w, shape, platform::system::currentSecond(), cache);
}

void ReplyCache::shrinkGrown() {
    // The kept reply and the writer it was made from are small by construction.
    shrinkIfGrown(fieldOrder);
}

} // namespace http
