// Log lines: the local time stamp, the message, one write to standard error under a lock.
#include "platform/logger.hpp"

#include "platform/console.hpp"
#include "platform/local_time.hpp"
#include "platform/system.hpp"

#include <cstdio>
#include <mutex>

namespace platform::logger {

std::string formatLine(std::time_t when, std::string_view message) {
    const std::tm t = localTime(when);
    char stamp[64];
    std::snprintf(stamp, sizeof stamp, "%04d/%02d/%02d %02d:%02d:%02d ", t.tm_year + 1900,
                  t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec);
    std::string line = stamp;
    line += message;
    if (line.back() != '\n') line += '\n';
    return line;
}

void println(std::string_view message) {
    static std::mutex mutex;
    const std::string line = formatLine(system::currentSecond(), message);
    const std::lock_guard lock(mutex);
    console::writeStderr(line);
}

} // namespace platform::logger
