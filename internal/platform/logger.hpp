// The process-wide standard logger: each line is the local date and time
// ("2006/01/02 15:04:05 "), the message and one "\n", handed to standard error in one write.
// Lines from several threads never interleave.
#pragma once

#include <ctime>
#include <string>
#include <string_view>

namespace platform::logger {

void println(std::string_view message);

// The line println would write for `message` at `when`; "\n" is added only if missing.
std::string formatLine(std::time_t when, std::string_view message);

} // namespace platform::logger
