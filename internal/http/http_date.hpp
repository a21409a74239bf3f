// The "Date" field's value: IMF-fixdate in UTC, e.g. "Sun, 06 Nov 1994 08:49:37 GMT".
#pragma once

#include <ctime>
#include <string_view>

namespace http {

// The value for `when` (seconds since the epoch); always 29 bytes.
void formatHttpDate(std::time_t when, char (&out)[29]);

// The value of the current second, formatted only when the second changes.
class DateCache {
  public:
    // The value for `now`; valid until the next call.
    std::string_view at(std::time_t now);

  private:
    std::time_t second_ = -1;
    char text_[29] = {};
};

} // namespace http
