// Bytes to a request head, or NeedMore, or one precise ParseError. A pure function: no
// sockets, clock or logging, no allocation, and every split point can be tested.
#pragma once

#include "http/request.hpp"

#include <cstddef>
#include <optional>
#include <string_view>
#include <variant>

namespace http {

// The longest request line plus header block that is read.
inline constexpr std::size_t maxHeadBytes = 1048576 + 4096;

enum class ParseError {
    Malformed,                   // 400, plain
    HeaderTooLarge,              // 431
    UnsupportedTransferEncoding, // 501
    UnsupportedVersion,          // 505 "unsupported protocol version"
    MissingHost,                 // 400 "missing required Host header"
    MalformedHost,               // 400 "malformed Host header"
    InvalidHeaderName,           // 400 "invalid header name"
    InvalidHeaderValue,          // 400 "invalid header value"
};

struct NeedMore {}; // the head is not complete yet: read more, then call again

using ParseResult = std::variant<Request, NeedMore, ParseError>;

// What parsing into a Request came to: the head parsed whole, more bytes needed, or one fault.
// One small value, which passes in a register.
class ParseOutcome {
  public:
    static constexpr ParseOutcome parsed() { return ParseOutcome(parsedValue); }
    static constexpr ParseOutcome needMore() { return ParseOutcome(needMoreValue); }
    static constexpr ParseOutcome fault(ParseError error) {
        return ParseOutcome(static_cast<int>(error));
    }

    constexpr bool isParsed() const { return value_ == parsedValue; }
    constexpr bool needsMore() const { return value_ == needMoreValue; }
    // The fault; only when neither of the above.
    constexpr ParseError error() const { return static_cast<ParseError>(value_); }
    constexpr bool operator==(const ParseOutcome&) const = default;

  private:
    static constexpr int parsedValue = -1;
    static constexpr int needMoreValue = -2;
    constexpr explicit ParseOutcome(int value) : value_(value) {}
    int value_; // a ParseError's value, or one of the above
};

// `bytes` starts at the first byte of a request. `scanned` is how far earlier calls over the
// same (growing) bytes got; start it at 0 for each new request. Work resumes there, so a head
// that trickles in one byte at a time costs linear time, not quadratic.
ParseResult parseRequest(std::string_view bytes, std::size_t& scanned);
// The same, parsing into `request` rather than returning it: the request path's form, which
// copies no Request. `request` is whole only when the outcome isParsed().
ParseOutcome parseRequest(std::string_view bytes, std::size_t& scanned, Request& request);

// The two ways a whole head is read, apart, for the tests and the fuzz target that check they
// agree. parseRequest reads every head with the quick one first and falls back on the other.
namespace detail {
// Any head at all.
ParseOutcome parseAnyHead(std::string_view bytes, Request& request);
// An ordinary head, read the quick way; empty for anything else, an incomplete head included.
std::optional<ParseOutcome> parseOrdinaryHead(std::string_view bytes, Request& request);
} // namespace detail

} // namespace http
