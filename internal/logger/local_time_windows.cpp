/*
 * Gets local time from the C runtime's localtime_s, result pointer first.
 */
#include "logger/local_time.hpp"

namespace logger {

std::tm localTime(std::time_t when) {
    std::tm t{};
    localtime_s(&t, &when);
    return t;
}

} // namespace logger
