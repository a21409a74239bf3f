#include "http/reply.hpp"

#include "http/path.hpp"
#include "http/status.hpp"

#include <string>

namespace http {
namespace {

// "Location" carries no raw bytes of 0x80 or more; everything else, "%" and blanks included,
// goes out as the target has it.
void appendHexEscapedNonASCII(std::string& out, std::string_view text) {
    static constexpr std::string_view hex = "0123456789abcdef";
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x80) {
            out.push_back(c);
            continue;
        }
        out.push_back('%');
        out.push_back(hex[byte >> 4]);
        out.push_back(hex[byte & 0xf]);
    }
}

void appendHTMLEscaped(std::string& out, std::string_view text) {
    for (const char c : text) {
        switch (c) {
        case '&':
            out += "&amp;";
            break;
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        case '"':
            out += "&#34;";
            break;
        case '\'':
            out += "&#39;";
            break;
        default:
            out.push_back(c);
        }
    }
}

} // namespace

void errorReply(ResponseWriter& w, std::string_view message, int status) {
    // Built here so the body is one write, and reused so a warm thread does not allocate.
    std::string& body = w.scratch().body;
    body.assign(message);
    body.push_back('\n');
    // A length set earlier would describe some other body.
    w.deleteField("Content-Length");
    w.setField("Content-Type", "text/plain; charset=utf-8");
    w.setField("X-Content-Type-Options", "nosniff");
    w.writeHeader(status);
    w.write(body);
}

void redirectReply(ResponseWriter& w, const Request& request, std::string_view target, int status) {
    Scratch& scratch = w.scratch();
    std::string& location = scratch.location;
    std::string& body = scratch.body;
    const std::string_view resolved =
        resolveRedirectTarget(request.path, target, scratch.joinedPath, scratch.resolvedTarget);
    // A handler that chose its own Content-Type also chose the body: add neither.
    const bool hadContentType = w.hasField("Content-Type");
    location.clear();
    appendHexEscapedNonASCII(location, resolved);
    w.setField("Location", location);
    const bool isGet = request.method == "GET";
    if (!hadContentType && (isGet || request.method == "HEAD")) {
        w.setField("Content-Type", "text/html; charset=utf-8");
    }
    w.writeHeader(status);
    if (hadContentType || !isGet) return;
    body.assign("<a href=\"");
    appendHTMLEscaped(body, resolved);
    body += "\">";
    body += statusText(status);
    body += "</a>.\n\n";
    w.write(body);
}

} // namespace http
