// What an I/O thread lends its connections for the moment they need it: the area a read lands
// in, the area a closing connection's input is dropped into, output buffers that only a
// connection with bytes to send holds, and what answering requests reuses (the writer, the
// router's and handlers' buffers, the last-reply and date caches). The I/O loop's thread owns one
// and passes it down, so an idle connection holds none of it and a warm thread allocates
// nothing.
#pragma once

#include "http/reply_scratch.hpp"

#include <array>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

namespace http {

using OutputBuffer = std::unique_ptr<std::string>;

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
        // A buffer grown by a pipelining burst is freed, not kept: the spares stay small.
        if (buffer->capacity() <= 64 * 1024 && spares_.size() < 64) {
            buffer->clear();
            spares_.push_back(std::move(buffer));
        }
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
};

} // namespace http
