// The error and redirect replies, and the escaping a redirect's target needs.
#include "http/reply.hpp"

#include "http/ascii.hpp"
#include "http/path.hpp"
#include "http/status.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <string>

namespace http {
namespace {

// "Location" carries no raw bytes of 0x80 or more; everything else, "%" and blanks included,
// goes out as the target has it.
void appendHexEscapedNonASCII(std::string& out, std::string_view text) {
    static constexpr std::string_view hex = "0123456789abcdef";
    std::size_t plain = 0; // start of the bytes not yet appended
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        if (byte < 0x80) continue;
        out.append(text, plain, i - plain);
        const char escape[] = {'%', hex[byte >> 4], hex[byte & 0xf]};
        out.append(escape, sizeof escape);
        plain = i + 1;
    }
    out.append(text, plain);
}

constexpr std::string_view htmlEntity(char c) {
    switch (c) {
    case '&':
        return "&amp;";
    case '<':
        return "&lt;";
    case '>':
        return "&gt;";
    case '"':
        return "&#34;";
    case '\'':
        return "&#39;";
    default:
        return {};
    }
}

// What escaping adds to each byte: the length of its entity less the byte itself.
constexpr auto htmlExtra = [] {
    std::array<std::uint8_t, 256> extra{};
    for (const char c : std::string_view("&<>\"'"))
        extra[static_cast<unsigned char>(c)] = static_cast<std::uint8_t>(htmlEntity(c).size() - 1);
    return extra;
}();

std::size_t htmlEscapedSize(std::string_view text) {
    std::size_t size = text.size();
    for (const char c : text)
        size += htmlExtra[static_cast<unsigned char>(c)];
    return size;
}

char* copy(char* to, std::string_view bytes) { return std::copy(bytes.begin(), bytes.end(), to); }

char* writeHTMLEscaped(char* to, std::string_view text) {
    for (const char c : text) {
        if (htmlExtra[static_cast<unsigned char>(c)] == 0) {
            *to++ = c;
        } else {
            to = copy(to, htmlEntity(c));
        }
    }
    return to;
}

bool hasNonASCII(std::string_view text) {
    unsigned char any = 0; // no early exit, so the loop is vectorised
    for (const char c : text)
        any |= static_cast<unsigned char>(c);
    return any >= 0x80;
}

constexpr std::size_t maxPlainTarget = 4096;

// The target as Location carries it: itself unless it has bytes to escape.
std::string_view location(std::string_view resolved, std::string& escaped) {
    if (!hasNonASCII(resolved)) return resolved;
    escaped.clear();
    appendHexEscapedNonASCII(escaped, resolved);
    return escaped;
}

} // namespace

void errorReply(ReplyWriter& w, std::string_view message, int status) {
    // A length set earlier would describe some other body.
    w.deleteField("Content-Length");
    w.setField("Content-Type", "text/plain; charset=utf-8");
    w.setField("X-Content-Type-Options", "nosniff");
    w.writeHeader(status);
    w.write({message, "\n"});
}

namespace {

// A mark names one redirect written whole, by whichever buffers: taken from one count for the
// whole process, no two are the same.
std::uint64_t nextRedirectMark() {
    static std::atomic<std::uint64_t> marks{0};
    return marks.fetch_add(1, std::memory_order_relaxed) + 1;
}

// What a redirect's reply depends on besides its target and status.
char methodKind(const Request& request) {
    if (request.method == "GET") return 'G';
    if (request.method == "HEAD") return 'H';
    return 'O';
}

void writeRedirect(ReplyWriter& w, char kind, std::string_view resolved, int status,
                   RedirectBuffers& buffers) {
    const bool plain = resolved == buffers.plainTarget;
    // A handler that chose its own Content-Type also chose the body: add neither.
    const bool hadContentType = w.hasField("Content-Type");
    w.setField("Location", plain ? resolved : location(resolved, buffers.escapedLocation));
    if (!hadContentType && kind != 'O') w.setField("Content-Type", "text/html; charset=utf-8");
    w.writeHeader(status);
    if (hadContentType || kind != 'G') return;
    constexpr std::string_view open = "<a href=\"", close = "\">", end = "</a>.\n\n";
    const std::string_view text = statusText(status);
    if (plain) return w.write({open, resolved, close, text, end});
    const std::size_t escaped = htmlEscapedSize(resolved);
    if (escaped == resolved.size()) {
        if (resolved.size() <= maxPlainTarget && !hasNonASCII(resolved)) {
            buffers.plainTarget.assign(resolved);
        }
        return w.write({open, resolved, close, text, end});
    }
    // The escaped target goes straight into the body, which is sized for it first.
    const std::size_t size = open.size() + escaped + close.size() + text.size() + end.size();
    w.writeInPlace(size, [&](char* to) {
        to = writeHTMLEscaped(copy(to, open), resolved);
        copy(copy(copy(to, close), text), end);
    });
}

} // namespace

void redirectReply(ReplyWriter& w, const Request& request, std::string_view target, int status,
                   RedirectBuffers& buffers) {
    const char kind = methodKind(request);
    const bool fresh = w.isFresh();
    // The same link asked for again: the reply before is this one, unless anything was
    // written to it after it was made.
    if (fresh && buffers.lastMark != 0 && w.previousMark() == buffers.lastMark &&
        buffers.lastStatus == status && buffers.lastKind == kind && target == buffers.lastTarget) {
        return w.restorePrevious();
    }
    const std::string_view resolved =
        resolveRedirectTarget(request.path, target, buffers.joinedPath, buffers.resolvedTarget);
    writeRedirect(w, kind, resolved, status, buffers);
    // Only a target that resolves to itself makes the same reply whatever the request's path.
    const bool asWritten = resolved.data() == target.data() && resolved.size() == target.size();
    if (!fresh || !asWritten || target.size() > maxPlainTarget) return;
    buffers.lastMark = nextRedirectMark();
    buffers.lastStatus = status;
    buffers.lastKind = kind;
    buffers.lastTarget.assign(target);
    w.setMark(buffers.lastMark);
}

void RedirectBuffers::shrinkGrown() {
    shrinkIfGrown(joinedPath);
    shrinkIfGrown(resolvedTarget);
    shrinkIfGrown(escapedLocation);
}

} // namespace http
