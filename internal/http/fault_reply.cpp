// The fixed bytes of each parse fault's reply.
#include "http/fault_reply.hpp"

namespace http {

// Each reply is framed by the connection's close: no "Content-Length", no "Date". A fault of
// the request itself names its cause in the status line and again in the body.
std::string_view faultReply(ParseError fault) {
    switch (fault) {
    case ParseError::Malformed:
        return "HTTP/1.1 400 Bad Request"
               "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n"
               "400 Bad Request";
    case ParseError::HeaderTooLarge:
        return "HTTP/1.1 431 Request Header Fields Too Large"
               "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n"
               "431 Request Header Fields Too Large";
    case ParseError::UnsupportedTransferEncoding:
        return "HTTP/1.1 501 Not Implemented"
               "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n"
               "Unsupported transfer encoding";
    case ParseError::UnsupportedVersion:
        return "HTTP/1.1 505 HTTP Version Not Supported: unsupported protocol version"
               "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n"
               "505 HTTP Version Not Supported: unsupported protocol version";
    case ParseError::MissingHost:
        return "HTTP/1.1 400 Bad Request: missing required Host header"
               "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n"
               "400 Bad Request: missing required Host header";
    case ParseError::MalformedHost:
        return "HTTP/1.1 400 Bad Request: malformed Host header"
               "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n"
               "400 Bad Request: malformed Host header";
    case ParseError::InvalidHeaderName:
        return "HTTP/1.1 400 Bad Request: invalid header name"
               "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n"
               "400 Bad Request: invalid header name";
    case ParseError::InvalidHeaderValue:
        return "HTTP/1.1 400 Bad Request: invalid header value"
               "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n"
               "400 Bad Request: invalid header value";
    }
    return {}; // unreachable: the switch names every fault
}

} // namespace http
