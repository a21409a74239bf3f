// Skipping the body of a request nobody reads, so that the next request is found where it
// starts: a counted body by its length, a chunked one by its framing up to a limit.
#pragma once

#include "http/chunked.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

namespace http {

enum class BodySkip { None, Length, Chunked };

class BodySkipper {
  public:
    enum class Outcome {
        NeedMore, // every byte given was body: more of it is due
        Done,     // the body has ended; bytes after it were not touched
        TooLong,  // a chunked body passed the limit: the connection cannot be reused
        Broken,   // a chunked body's framing is broken: the same
    };

    // Starts skipping a body: for BodySkip::Length, `limit` is its length; for
    // BodySkip::Chunked, the most data bytes skipped.
    void start(BodySkip kind, std::uint64_t limit);
    bool active() const { return kind_ != BodySkip::None; }

    // Consumes body bytes from the front of `input` and adds their count to `consumed`. Any
    // outcome but NeedMore ends the skip.
    Outcome skip(std::string_view input, std::size_t& consumed);

  private:
    Outcome skipChunked(std::string_view input, std::size_t& consumed);

    BodySkip kind_ = BodySkip::None;
    std::uint64_t limit_ = 0; // Length: body bytes left; Chunked: the most data bytes skipped
    // Every idle connection keeps a skipper: the rare chunked body's state lives apart.
    std::unique_ptr<ChunkedBody> chunked_;
};

} // namespace http
