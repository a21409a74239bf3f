// Failures as values, the one shape for everything that can fail and is reported, from the link
// table to the listener: an Error that is empty on success and otherwise carries a one-line
// message shown as it stands, and a Result that returns a value beside one. Exceptions are
// left for bugs and for failures that end the process.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

namespace platform {

class [[nodiscard]] Error {
  public:
    Error() = default;
    // One of a closed set of messages, written as a literal: kept as a view, so reporting it
    // costs no allocation (the request path reports "short code not found" this way).
    template <std::size_t N> Error(const char (&literal)[N]) : literal_(literal, N - 1) {}
    // A message made at run time, naming an address or quoting the system: owned.
    explicit Error(std::string message) : owned_(std::move(message)) {}

    std::string_view message() const { return owned_.empty() ? literal_ : owned_; }
    explicit operator bool() const { return !message().empty(); }

  private:
    std::string_view literal_;
    std::string owned_;
};

template <class T> struct [[nodiscard]] Result {
    T value;
    Error err;
};

} // namespace platform
