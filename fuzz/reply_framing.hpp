// Checks the framing of everything a connection sent: a sequence of replies, each a status line,
// field lines and a body whose length its fields decide, ending in one of the driver's end
// markers ("<close>", "<linger>", "<ended>"). A HEAD reply carries the length of a body it does
// not send; it is recognised by what follows its head (another reply or the end marker), so the
// fuzzed handlers must write no body that starts with "HTTP/1." or is an end marker.
#pragma once

#include "platform/result.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace fuzz_support {

namespace framing_detail {

inline bool isTokenChar(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
           std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

inline bool equalsIgnoringCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c + 32) : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

inline bool isEndMarker(std::string_view rest) {
    return rest == "<close>" || rest == "<linger>" || rest == "<ended>";
}

// Reads a decimal or hexadecimal count that fills `digits`; false if it does not, or overflows.
inline bool readCount(std::string_view digits, int base, std::uint64_t& value) {
    if (digits.empty() || digits.size() > 16) return false;
    value = 0;
    for (const char c : digits) {
        int d;
        if (c >= '0' && c <= '9') {
            d = c - '0';
        } else if (base == 16 && c >= 'a' && c <= 'f') {
            d = c - 'a' + 10;
        } else if (base == 16 && c >= 'A' && c <= 'F') {
            d = c - 'A' + 10;
        } else {
            return false;
        }
        value = value * static_cast<std::uint64_t>(base) + static_cast<std::uint64_t>(d);
    }
    return true;
}

// Takes one CRLF-ended line off the front of `rest`; false if there is none.
inline bool takeLine(std::string_view& rest, std::string_view& line) {
    const std::size_t end = rest.find("\r\n");
    if (end == std::string_view::npos) return false;
    line = rest.substr(0, end);
    rest.remove_prefix(end + 2);
    return true;
}

} // namespace framing_detail

// Empty when `sent` is well framed; otherwise what is wrong, with the offset where it was found.
inline platform::Error replyFramingFault(std::string_view sent) {
    using namespace framing_detail;
    std::string_view rest = sent;
    const auto fault = [&](const char* what) {
        return platform::Error(std::string(what) + " at offset " +
                               std::to_string(sent.size() - rest.size()));
    };
    for (;;) {
        if (isEndMarker(rest)) return {};
        std::string_view line;
        if (!takeLine(rest, line)) return fault("no complete status line");
        // "HTTP/1.x NNN reason"
        if (line.size() < 13 || !(line.starts_with("HTTP/1.0 ") || line.starts_with("HTTP/1.1 ")) ||
            line[12] != ' ')
            return fault("malformed status line");
        std::uint64_t status = 0;
        if (!readCount(line.substr(9, 3), 10, status) || status < 100 || status > 599)
            return fault("malformed status code");
        if (line.find('\n') != std::string_view::npos || line.find('\r') != std::string_view::npos)
            return fault("CR or LF in the status line");

        bool hasLength = false;
        bool chunked = false;
        bool closes = false;
        std::uint64_t length = 0;
        for (;;) {
            if (!takeLine(rest, line)) return fault("head without its blank line");
            if (line.empty()) break;
            const std::size_t colon = line.find(": ");
            if (colon == std::string_view::npos || colon == 0) return fault("malformed field line");
            const std::string_view name = line.substr(0, colon);
            const std::string_view value = line.substr(colon + 2);
            for (const char c : name) {
                if (!isTokenChar(c)) return fault("field name not a token");
            }
            for (const char c : value) {
                if (c == '\r' || c == '\n' || c == '\0') return fault("CR, LF or NUL in a value");
            }
            if (equalsIgnoringCase(name, "Content-Length")) {
                if (hasLength || !readCount(value, 10, length)) return fault("bad Content-Length");
                hasLength = true;
            } else if (equalsIgnoringCase(name, "Transfer-Encoding")) {
                if (chunked || value != "chunked") return fault("bad Transfer-Encoding");
                chunked = true;
            } else if (equalsIgnoringCase(name, "Connection") && value == "close") {
                closes = true;
            }
        }
        if (hasLength && chunked) return fault("both Content-Length and chunked");

        // A HEAD reply, or a status that never has a body: the next reply or the end follows.
        const bool bodiless = status < 200 || status == 204 || status == 304;
        const bool nothingFollows = rest.starts_with("HTTP/1.") || isEndMarker(rest);
        if (bodiless || ((hasLength || chunked) && nothingFollows)) {
            // nothing to skip
        } else if (hasLength) {
            if (rest.size() < length) return fault("body shorter than its Content-Length");
            rest.remove_prefix(static_cast<std::size_t>(length));
        } else if (chunked) {
            for (;;) {
                std::uint64_t size = 0;
                if (!takeLine(rest, line) || !readCount(line, 16, size))
                    return fault("malformed chunk size line");
                if (size == 0) break;
                if (rest.size() < size + 2 || rest.substr(size, 2) != "\r\n")
                    return fault("chunk data not followed by CRLF");
                rest.remove_prefix(static_cast<std::size_t>(size) + 2);
            }
            if (!takeLine(rest, line) || !line.empty()) return fault("chunked body not ended");
        } else {
            // Unframed: the body runs to the end of the connection, which the server closes.
            const std::size_t marker = rest.rfind('<');
            if (marker == std::string_view::npos ||
                (rest.substr(marker) != "<close>" && rest.substr(marker) != "<linger>"))
                return fault("unframed body not ended by a close");
            return {};
        }
        if (closes && rest != "<close>" && rest != "<linger>")
            return fault("the connection went on after a reply that said close");
    }
}

} // namespace fuzz_support
