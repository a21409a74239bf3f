// Local time on POSIX: localtime_r, which reads the zone from TZ.
#include "platform/local_time.hpp"

namespace platform::logger {

std::tm localTime(std::time_t when) {
    std::tm t{};
    localtime_r(&when, &t);
    return t;
}

} // namespace platform::logger
