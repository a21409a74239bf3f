/*
 * Turns a message into one time-stamped line and writes it to standard error, holding a lock only
 * for the write.
 */
#include "logger/logger.hpp"

#include "console/console.hpp"
#include "logger/local_time.hpp"

#include <cstdio>
#include <mutex>

namespace logger {

std::string formatLine(std::time_t when, std::string_view message) {
    const std::tm t = localTime(when);
    char stamp[64];
    std::snprintf(stamp, sizeof stamp, "%04d/%02d/%02d %02d:%02d:%02d ", t.tm_year + 1900,
                  t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec);
    std::string line = stamp;
    line += message;
    // The stamp keeps the line non-empty, so back() is valid even for an empty message.
    if (line.back() != '\n') line += '\n';
    return line;
}

void println(std::string_view message) {
    static std::mutex mutex;
    const std::string line = formatLine(std::time(nullptr), message);
    const std::lock_guard lock(mutex);
    console::writeStderr(line);
}

} // namespace logger
