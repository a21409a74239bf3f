// The link table's operations: filing a URL, looking a code up, the expiry rule.
#include "services/url_shortener.hpp"

#include "services/short_code.hpp"

#include <mutex>
#include <thread>

namespace services {

namespace {

std::atomic<std::uint64_t> versions{0};

std::uint64_t nextVersion() { return versions.fetch_add(1, std::memory_order_relaxed) + 1; }

// A thread's last successful lookup. A request thread mostly looks up the links people are
// clicking right now, often the same one again: that one is then answered without the lock
// and the hash. It holds a copy, so it stays whole whatever the table does meanwhile.
struct RememberedLookup {
    std::uint64_t version = 0; // 0: nothing remembered
    std::string code;
    URL url;
};

thread_local RememberedLookup lastLookup;

} // namespace

URLShortener::URLShortener(std::shared_ptr<const Clock> clock)
    : clock_(std::move(clock)), version_(nextVersion()) {}

const URL* URLShortener::remembered(std::string_view shortCode) const {
    const RememberedLookup& last = lastLookup;
    // Acquire pairs with changed(): a version that still matches means that nothing was
    // inserted or removed since the lookup was remembered.
    if (last.version != version_.load(std::memory_order_acquire) || last.code != shortCode) {
        return nullptr;
    }
    return &last.url;
}

void URLShortener::remember(std::string_view shortCode, const URL& url) const {
    // A thread keeps no copy of an outsized link for the rest of its life.
    constexpr std::size_t largestRemembered = 64 * 1024;
    if (url.OriginalURL.size() > largestRemembered) return;
    RememberedLookup& last = lastLookup;
    // Read under the shared lock, so no change can come between the version and the record.
    last.version = version_.load(std::memory_order_relaxed);
    last.code.assign(shortCode);
    last.url.OriginalURL.assign(url.OriginalURL);
    last.url.CreationTime = url.CreationTime;
}

void URLShortener::changed() { version_.store(nextVersion(), std::memory_order_release); }

Result<std::string> URLShortener::ShortenURL(std::string_view originalURL) {
    if (originalURL.empty()) return {{}, {"URL cannot be empty"}};
    const std::unique_lock lock(mutex_);
    // An expired record that the sweep has not removed yet still occupies its code.
    std::string code = generateShortCode();
    while (urls.contains(code))
        code = generateShortCode();
    urls.emplace(code, URL{std::string(originalURL), clock_->now()});
    changed();
    return {std::move(code), {}};
}

Result<std::string> URLShortener::GetOriginalURL(std::string_view shortCode) const {
    std::string originalURL;
    const Error err = GetOriginalURL(shortCode, originalURL);
    return {std::move(originalURL), err};
}

Error URLShortener::GetOriginalURL(std::string_view shortCode, std::string& originalURL) const {
    originalURL.clear();
    if (const URL* url = remembered(shortCode)) {
        if (isExpired(*url)) return {"URL has expired"};
        originalURL = url->OriginalURL;
        return {};
    }
    const std::shared_lock lock(mutex_);
    const auto found = urls.find(shortCode);
    if (found == urls.end()) return {"short code not found"};
    if (isExpired(found->second)) return {"URL has expired"};
    originalURL = found->second.OriginalURL;
    remember(shortCode, found->second);
    return {};
}

bool URLShortener::isExpired(const URL& url) const {
    // A link well inside its hour is told live by the cheap reading; only one near its end
    // needs the precise one.
    if (clock_->monotonicCeiling() - url.CreationTime.mono <= urlLifetime) return false;
    return since(*clock_, url.CreationTime) > urlLifetime;
}

std::shared_ptr<URLShortener> NewURLShortener(std::shared_ptr<const Clock> clock) {
    auto shortener = std::make_shared<URLShortener>(std::move(clock));
    // The sweep holds the table for the life of the process; nothing stops it.
    std::thread([shortener] { shortener->cleanupExpiredURLs(); }).detach();
    return shortener;
}

std::shared_ptr<URLShortener> NewURLShortener() { return NewURLShortener(systemClock()); }

} // namespace services
