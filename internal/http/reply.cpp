// The error and redirect replies, and the escaping a redirect's target needs.
#include "http/reply.hpp"

#include "http/ascii.hpp"
#include "http/path.hpp"
#include "http/status.hpp"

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

std::string_view htmlEntity(char c) {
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

void appendHTMLEscaped(std::string& out, std::string_view text) {
    static constexpr ByteSet markup("&<>\"'");
    std::size_t plain = 0; // start of the bytes not yet appended
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (!markup.contains(text[i])) continue;
        out.append(text, plain, i - plain);
        out += htmlEntity(text[i]);
        plain = i + 1;
    }
    out.append(text, plain);
}

// Makes the escaped forms those of `resolved`, unless they already are.
void escape(RedirectBuffers& buffers, std::string_view resolved) {
    if (resolved == buffers.escapedTarget) return;
    buffers.escapedTarget.assign(resolved);
    buffers.escapedLocation.clear();
    appendHexEscapedNonASCII(buffers.escapedLocation, resolved);
    buffers.escapedHTML.clear();
    appendHTMLEscaped(buffers.escapedHTML, resolved);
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

void redirectReply(ReplyWriter& w, const Request& request, std::string_view target, int status,
                   RedirectBuffers& buffers) {
    escape(buffers,
           resolveRedirectTarget(request.path, target, buffers.joinedPath, buffers.resolvedTarget));
    // A handler that chose its own Content-Type also chose the body: add neither.
    const bool hadContentType = w.hasField("Content-Type");
    w.setField("Location", buffers.escapedLocation);
    const bool isGet = request.method == "GET";
    if (!hadContentType && (isGet || request.method == "HEAD")) {
        w.setField("Content-Type", "text/html; charset=utf-8");
    }
    w.writeHeader(status);
    if (hadContentType || !isGet) return;
    w.write({"<a href=\"", buffers.escapedHTML, "\">", statusText(status), "</a>.\n\n"});
}

void RedirectBuffers::shrinkGrown() {
    shrinkIfGrown(joinedPath);
    shrinkIfGrown(resolvedTarget);
    // The escaped target and its two forms are one cache entry: dropped together, as an empty
    // target's forms are empty too.
    if (isGrown(escapedTarget) || isGrown(escapedLocation) || isGrown(escapedHTML)) {
        std::string().swap(escapedTarget);
        std::string().swap(escapedLocation);
        std::string().swap(escapedHTML);
    }
}

} // namespace http
