// Skips a chunked request body as its bytes arrive, without buffering it: a small state
// machine that counts the decoded bytes and rejects malformed framing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace http {

class ChunkedBody {
  public:
    enum class Status { NeedMore, Done, Malformed };

    // Consumes bytes of the body from the front of `bytes` and adds their count to `consumed`.
    // Done: the last chunk and the trailer section have ended; bytes after them are not
    // touched. Malformed: the framing is broken and the connection cannot be reused.
    Status feed(std::string_view bytes, std::size_t& consumed);

    std::uint64_t decoded() const { return decoded_; } // chunk data bytes seen so far

  private:
    enum class State {
        Size,       // hex digits of a chunk size
        SizeBlanks, // blanks after the size, before a ";"
        Extension,  // from ";" to the CR that ends the size line
        SizeLF,     // the LF after the size line's CR
        Data,       // `remaining_` data bytes of the current chunk
        DataCR,     // the CR, then the LF, that close a chunk's data
        DataLF,
        TrailerStart, // first byte of a trailer line, or the CR of the final blank line
        TrailerName,  // a trailer field's name, up to its ":"
        TrailerValue, // up to the CR that ends the trailer line
        TrailerLF,
        FinalLF, // the LF of the blank line that ends the body
        Done,
        Failed,
    };
    bool step(char c); // one byte outside chunk data; false when the framing is broken

    State state_ = State::Size;
    std::uint64_t remaining_ = 0; // data bytes left in the current chunk, or its size so far
    std::size_t digits_ = 0;      // hex digits in the current size
    std::size_t lineBytes_ = 0;   // bytes in the current size line, CRLF excluded
    std::size_t trailerBytes_ = 0;
    std::uint64_t decoded_ = 0;
};

} // namespace http
