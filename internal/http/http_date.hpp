// The "Date" field's value: IMF-fixdate in UTC, e.g. "Sun, 06 Nov 1994 08:49:37 GMT".
#pragma once

#include <ctime>
#include <string_view>

namespace http {

// The value for `when` (seconds since the epoch); always 29 bytes.
void formatHttpDate(std::time_t when, char (&out)[29]);

// The value for `now`, formatted only when the second changes on this thread; valid until the
// next call on this thread.
std::string_view currentHttpDate(std::time_t now);

} // namespace http
