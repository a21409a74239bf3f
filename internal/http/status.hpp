// Reason phrases for status codes.
#pragma once

#include <string_view>

namespace http {

// "Found" for 302 and so on; "" for a code with no registered phrase.
std::string_view statusText(int status);

} // namespace http
