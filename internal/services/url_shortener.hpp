// The link table: short codes mapped to the URLs they stand for, each live for one hour. It
// lives in memory only, is shared by the start-up sequence, the request handlers and the
// expiry sweep, and is safe to use from all of them at once.
#pragma once

#include "platform/result.hpp"
#include "services/clock.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace services {

using platform::Error;
using platform::Result;

// A record older than this is expired; one exactly this old is still live.
inline constexpr std::chrono::nanoseconds urlLifetime = std::chrono::hours(1);
// How often the sweep removes expired records.
inline constexpr std::chrono::nanoseconds cleanupInterval = std::chrono::minutes(5);

struct URL {
    std::string OriginalURL; // stored byte for byte as passed in
    Instant CreationTime;    // when the record was filed
};

class URLShortener {
  public:
    explicit URLShortener(std::shared_ptr<const Clock> clock);

    // Files `originalURL` under a fresh code and returns the code.
    Result<std::string> ShortenURL(std::string_view originalURL);
    // The URL filed under `shortCode`, unless there is none or it has expired.
    Result<std::string> GetOriginalURL(std::string_view shortCode) const;
    // The same, copied into `originalURL`, whose capacity is reused: the request path's form,
    // which allocates nothing once warm. `originalURL` is left empty on error.
    Error GetOriginalURL(std::string_view shortCode, std::string& originalURL) const;

  private:
    friend std::shared_ptr<URLShortener> NewURLShortener(std::shared_ptr<const Clock>);

    // The sweep task's body: every cleanupInterval, removes each expired record. Never returns.
    void cleanupExpiredURLs();
    void removeExpiredURLs();
    bool isExpired(const URL& url) const;

    struct TextHash {
        using is_transparent = void;
        std::size_t operator()(std::string_view text) const noexcept {
            return std::hash<std::string_view>{}(text);
        }
    };

    // A lookup that a thread's last successful one already answered: the link it found, while
    // the table is as it was then. Empty otherwise.
    const URL* remembered(std::string_view shortCode) const;
    void remember(std::string_view shortCode, const URL& url) const;
    // Marks the table changed, under the exclusive lock: every remembered lookup is stale.
    void changed();

    std::shared_ptr<const Clock> clock_;
    mutable std::shared_mutex mutex_; // shared for lookups, exclusive to insert or sweep
    std::unordered_map<std::string, URL, TextHash, std::equal_to<>> urls;
    // Which state of which table a remembered lookup belongs to: taken from one count for
    // the whole process, so that no two tables, nor two states of one, ever share a value.
    std::atomic<std::uint64_t> version_;
};

// A new, empty table on the given clock, whose expiry sweep is already running.
std::shared_ptr<URLShortener> NewURLShortener(std::shared_ptr<const Clock> clock);
// The same on the system clock.
std::shared_ptr<URLShortener> NewURLShortener();

} // namespace services
