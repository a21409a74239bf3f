// What an I/O thread lends its connections for the moment they need it: the area a read lands
// in, the area a closing connection's input is dropped into, buffers that only a connection
// with bytes to send or a large part of a request to keep holds, and what answering requests
// reuses (the writer, the router's and handlers' buffers, the last-reply and date caches). The I/O
// loop's thread owns one and passes it down, so an idle connection holds none of it and a warm
// thread allocates nothing.
#pragma once

#include "http/reply_scratch.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

namespace http {

// Output to send, or input kept until the rest of its request arrives.
using LentBuffer = std::unique_ptr<std::string>;

// A reply or request this large may grow the thread's buffers past their usual size.
inline constexpr std::size_t largeExchange = 64 * 1024;

// Spare buffers of at least the usual size, a bounded number and size of them together: what
// no connection holds stays small beside the memory budget, which counts only what connections
// hold.
class BufferPool {
  public:
    static constexpr std::size_t usualSize = 16 * 1024;

    BufferPool(std::size_t maxSpares, std::size_t maxSpareBytes)
        : maxSpares_(maxSpares), maxSpareBytes_(maxSpareBytes) {}

    LentBuffer take() {
        if (spares_.empty()) return fresh();
        LentBuffer buffer = std::move(spares_.back());
        spares_.pop_back();
        spareBytes_ -= buffer->capacity();
        return buffer;
    }
    bool empty() const { return spares_.empty(); }
    std::size_t spareBytes() const { return spareBytes_; }
    // Takes effect as spares are given.
    void limit(std::size_t maxSpares, std::size_t maxSpareBytes) {
        maxSpares_ = maxSpares;
        maxSpareBytes_ = maxSpareBytes;
    }
    // Buffers smaller than the usual size, or with no room left for them, are freed.
    void give(LentBuffer buffer) {
        const std::size_t size = buffer->capacity();
        if (size >= usualSize && spares_.size() < maxSpares_ &&
            spareBytes_ + size <= maxSpareBytes_) {
            buffer->clear();
            spares_.push_back(std::move(buffer));
            spareBytes_ += size;
        }
    }
    // Frees the spares that grew past the usual size.
    void trimGrown() {
        std::erase_if(spares_, [&](const LentBuffer& b) {
            if (b->capacity() <= largeExchange) return false;
            spareBytes_ -= b->capacity();
            return true;
        });
    }

  private:
    static LentBuffer fresh() {
        auto buffer = std::make_unique<std::string>();
        buffer->reserve(usualSize);
        return buffer;
    }

    std::size_t maxSpares_;
    std::size_t maxSpareBytes_;
    std::vector<LentBuffer> spares_;
    std::size_t spareBytes_ = 0;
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
    // Spares are what lets a stream of large replies and heads reuse memory instead of
    // faulting fresh pages in for each (a first touch of a page can cost 10-20 us on a virtual
    // machine: for a 6 MiB reply's 1,536 pages, more than making the reply). The loop sets how
    // much they may hold (keepSpares), from a share of the memory budget.
    // What a thread keeps where no memory budget is set.
    static constexpr std::size_t leastSpareBytes = 8 * 1024 * 1024;
    BufferPool outputs{64, leastSpareBytes};
    // Kept input comes here only once it grows past a large exchange (it is usually a few bytes
    // of a head, in a buffer of its own size), so a stream of large heads reuses a few buffers.
    BufferPool inputs{16, leastSpareBytes / 2};
    // `bytes` for replies and a quarter of it for heads: the loop's share of the memory budget,
    // however small many loops and a small budget make it.
    void keepSpares(std::size_t bytes) {
        outputs.limit(64, bytes);
        inputs.limit(16, bytes / 4);
    }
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
        inputs.trimGrown();
    }
    // What the thread keeps for large exchanges that no connection holds: spares, and the
    // buffers that answering reuses.
    std::size_t keptBytes() const {
        return outputs.spareBytes() + inputs.spareBytes() + replies.writer.keptBytes() +
               replies.router.keptBytes();
    }
};

} // namespace http
