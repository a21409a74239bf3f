// Local time on Windows: the system's time zone, never the C runtime's TZ.
#include "platform/local_time.hpp"

#include <windows.h>

namespace platform::logger {

// A Windows program's local time is the system's time zone applied to the instant, as
// GetLocalTime shows it. The C runtime's localtime_s reads TZ instead, and understands only
// names like "PST8PDT": with an IANA name such as "Asia/Kolkata" it would log UTC.
std::tm localTime(std::time_t when) {
    // FILETIME counts 100 ns intervals from 1601-01-01; time_t counts seconds from 1970.
    constexpr ULONGLONG intervalsPerSecond = 10'000'000;
    constexpr ULONGLONG epochOffset = 11'644'473'600ULL * intervalsPerSecond;
    const ULONGLONG intervals = epochOffset + static_cast<ULONGLONG>(when) * intervalsPerSecond;
    FILETIME utcFile{static_cast<DWORD>(intervals), static_cast<DWORD>(intervals >> 32)};
    SYSTEMTIME utc{};
    SYSTEMTIME local{};
    if (!FileTimeToSystemTime(&utcFile, &utc) ||
        !SystemTimeToTzSpecificLocalTime(nullptr, &utc, &local)) {
        GetLocalTime(&local); // the instant is always "now" in practice
    }
    std::tm t{};
    t.tm_year = local.wYear - 1900;
    t.tm_mon = local.wMonth - 1;
    t.tm_mday = local.wDay;
    t.tm_hour = local.wHour;
    t.tm_min = local.wMinute;
    t.tm_sec = local.wSecond;
    t.tm_wday = local.wDayOfWeek;
    return t;
}

} // namespace platform::logger
