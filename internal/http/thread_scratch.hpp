// What an I/O thread lends its connections for the moment they need it: the area a read lands
// in, the area a closing connection's input is dropped into, output buffers that only a
// connection with bytes to send holds, and what answering requests reuses (the writer, the
// router's and handlers' buffers, the last-reply and date caches). The I/O loop's thread owns one
// and passes it down, so an idle connection holds none of it and a warm thread allocates
// nothing.
#pragma once

#include "http/reply_scratch.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

namespace http {

using OutputBuffer = std::unique_ptr<std::string>;

// A reply or request this large may grow the thread's buffers past their usual size.
inline constexpr std::size_t largeExchange = 64 * 1024;

class OutputPool {
  public:
    OutputBuffer take() {
        if (spares_.empty()) {
            auto fresh = std::make_unique<std::string>();
            fresh->reserve(16 * 1024);
            return fresh;
        }
        OutputBuffer buffer = std::move(spares_.back());
        spares_.pop_back();
        return buffer;
    }
    void give(OutputBuffer buffer) {
        if (spares_.size() < 64) {
            buffer->clear();
            spares_.push_back(std::move(buffer));
        }
    }
    // Frees the spares that grew past the usual size.
    void trimGrown() {
        std::erase_if(spares_, [](const OutputBuffer& b) { return b->capacity() > largeExchange; });
    }

  private:
    std::vector<OutputBuffer> spares_;
};

struct ThreadScratch {
    static constexpr std::size_t readSize = 64 * 1024;
    // Where reads land first. A connection copies bytes out of it only when a request is left
    // incomplete, which a warm keep-alive connection never does.
    std::array<char, readSize> readArea;
    // Where a lingering connection's input is dropped. Apart from the read area because an
    // asynchronous read may fill it at any moment (on Windows the kernel writes into it when
    // data arrives) while other connections of the thread use the read area.
    std::array<char, 4096> discardArea;
    OutputPool outputs;
    http::ReplyScratch replies;
    // Set by each large exchange; the I/O loop clears it once a while, and gives back what large
    // exchanges grew (trim) once a while has passed without one. So a stream of large replies
    // or deep pipelines reuses its buffers instead of mapping fresh ones for each, and a burst
    // of them leaves nothing behind.
    bool largeSinceTrim = false;
    // Reply bytes made since the I/O loop's turn began: a turn's work.
    std::size_t made = 0;
    void trim() {
        replies.shrinkGrown();
        outputs.trimGrown();
    }
};

} // namespace http
