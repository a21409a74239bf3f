// The broken-down local time, from the thread-safe call each system offers.
#pragma once

#include <ctime>

namespace platform::logger {

std::tm localTime(std::time_t when);

} // namespace platform::logger
