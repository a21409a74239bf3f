// IMF-fixdate formatting, and the per-second cache the caller owns.
#include "http/http_date.hpp"

#include <chrono>
#include <cstdint>

namespace http {
namespace {

// Writes exactly two characters and no terminator, so 7 becomes "07"; `value` must lie in 0 to 99,
// or the first character is no digit.
void put2(char* at, int value) {
    at[0] = static_cast<char>('0' + value / 10);
    at[1] = static_cast<char>('0' + value % 10);
}

} // namespace

void formatHttpDate(std::time_t when, char (&out)[29]) {
    static constexpr std::string_view days[] = {"Thu", "Fri", "Sat", "Sun", "Mon", "Tue", "Wed"};
    static constexpr std::string_view months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                  "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    const std::chrono::sys_seconds at{std::chrono::seconds(when)};
    // Rounds down, not toward zero, so the time of day is never negative: -1 gives day -1 at
    // 23:59:59.
    const auto day = std::chrono::floor<std::chrono::days>(at);
    const std::chrono::year_month_day date{day};
    const std::chrono::hh_mm_ss time{at - day};
    const std::int64_t dayNumber = day.time_since_epoch().count(); // 1970-01-01 was a Thursday
    // `%` keeps the sign of a negative day number, so 7 is added before the second `%`: day -1
    // gives index 6, "Wed".
    const std::string_view weekday = days[((dayNumber % 7) + 7) % 7];
    const std::string_view month = months[static_cast<unsigned>(date.month()) - 1];
    const int year = static_cast<int>(date.year());

    char* p = out;
    for (char c : weekday)
        *p++ = c;
    *p++ = ',';
    *p++ = ' ';
    put2(p, static_cast<int>(static_cast<unsigned>(date.day())));
    p += 2;
    *p++ = ' ';
    for (char c : month)
        *p++ = c;
    *p++ = ' ';
    // 1994 splits into 19 and 94; the outer `% 100` keeps a year past 9999 within its four bytes.
    put2(p, year / 100 % 100);
    put2(p + 2, year % 100);
    p += 4;
    *p++ = ' ';
    put2(p, static_cast<int>(time.hours().count()));
    p[2] = ':';
    put2(p + 3, static_cast<int>(time.minutes().count()));
    p[5] = ':';
    put2(p + 6, static_cast<int>(time.seconds().count()));
    p += 8;
    for (char c : std::string_view(" GMT"))
        *p++ = c;
}

std::string_view DateCache::at(std::time_t now) {
    // Compares for inequality, so a clock set back also reformats. Nothing locks the cache:
    // threads must not share one unguarded.
    if (now != second_) {
        formatHttpDate(now, text_);
        second_ = now;
    }
    // The length is explicit because `text_` has no terminating null.
    return {text_, sizeof text_};
}

} // namespace http
