// The expiry sweep: a task of its own that wakes every cleanupInterval and removes the records
// that have stopped resolving.
#include "services/url_shortener.hpp"

#include "services/ticker.hpp"

#include <mutex>

namespace services {

void URLShortener::cleanupExpiredURLs() {
    Ticker ticks(clock_, cleanupInterval);
    for (;;) {
        ticks.wait();
        removeExpiredURLs();
    }
}

void URLShortener::removeExpiredURLs() {
    const std::unique_lock lock(mutex_);
    // Each record's age is taken when the walk reaches it, by the same rule as GetOriginalURL.
    // erase() hands back the next element, so removal neither skips nor revisits any.
    for (auto it = urls.begin(); it != urls.end();) {
        if (isExpired(it->second)) {
            it = urls.erase(it);
            changed();
        } else {
            ++it;
        }
    }
}

} // namespace services
