// One parsed request head: views into the connection's buffer, valid until those bytes are
// consumed. It holds only what the server and router need.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace http {

enum class BodyFraming { None, Length, Chunked };
enum class Expectation { None, Continue, Other }; // "100-continue" is the only one we meet

struct Request {
    std::string_view method;
    std::string_view target;  // the request-target as received
    std::string_view rawPath; // the target's path, still percent-encoded; "" for "*" and
                              // for an authority-form or absolute-form target with no path
    std::string_view query;   // after the first "?", without it; "" when absent
    bool hasQuery = false;    // a "?" was present, even with nothing after it
    std::string_view path;    // the percent-decoded path: empty from the parser, set on the
                              // copy the router hands a handler
    int major = 1;
    int minor = 1;
    bool isAsterisk = false; // the target is "*"
    bool isPreface = false;  // the HTTP/2 prior-knowledge preface "PRI * HTTP/2.0"

    std::string_view host; // the one Host field's value, "" when absent
    bool hasHost = false;

    BodyFraming framing = BodyFraming::None;
    std::uint64_t contentLength = 0; // for BodyFraming::Length
    bool wantsClose = false;         // a Connection field holds the token "close"
    bool wantsKeepAlive = false;     // a Connection field holds the token "keep-alive"
    // The framing was ambiguous but resolved one way (Transfer-Encoding beside Content-Length,
    // or Transfer-Encoding in HTTP/1.0): the connection must close after the reply.
    bool mustClose = false;
    Expectation expect = Expectation::None;

    std::string_view head;      // request line, fields and the blank line that ends them
    std::size_t headLength = 0; // == head.size(): bytes to drop once the head is handled

    bool atLeast(int wantMajor, int wantMinor) const {
        return major > wantMajor || (major == wantMajor && minor >= wantMinor);
    }
};

} // namespace http
