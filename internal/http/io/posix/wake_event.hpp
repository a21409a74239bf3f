// A loop's doorbell: an eventfd that other threads ring to end the loop's wait, and that the
// loop then reads, itself (epoll) or through its ring (io_uring). Owns the descriptor.
#pragma once

#include <cstdint>
#include <sys/eventfd.h>
#include <unistd.h>

namespace http::io::posix {

class WakeEvent {
  public:
    // `flags`: EFD_NONBLOCK for a loop that reads it itself.
    explicit WakeEvent(int flags = 0) : fd_(::eventfd(0, EFD_CLOEXEC | flags)) {}
    WakeEvent(const WakeEvent&) = delete;
    WakeEvent& operator=(const WakeEvent&) = delete;
    ~WakeEvent() {
        if (fd_ >= 0) ::close(fd_);
    }

    bool isOpen() const { return fd_ >= 0; }
    int fd() const { return fd_; }

    // From any thread. Rings that come before the loop reads add up to one wake.
    void ring() const {
        const std::uint64_t one = 1;
        [[maybe_unused]] const ssize_t n = ::write(fd_, &one, sizeof one);
    }
    // On the loop, for a non-blocking one: takes what has rung so far.
    void clear() const {
        std::uint64_t count = 0;
        [[maybe_unused]] const ssize_t n = ::read(fd_, &count, sizeof count);
    }

  private:
    int fd_;
};

} // namespace http::io::posix
