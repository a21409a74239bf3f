// Errors are values: an operation returns its result beside an error that is empty on success
// and otherwise carries one fixed one-line message, shown to the user as it stands.
#pragma once

#include <string_view>

namespace services {

struct Error {
    std::string_view message; // always a literal: the messages are a closed set
    explicit operator bool() const { return !message.empty(); }
};

template <class T> struct [[nodiscard]] Result {
    T value;
    Error err;
};

} // namespace services
