// The link table's operations: filing a URL, looking a code up, the expiry rule.
#include "services/url_shortener.hpp"

#include "services/short_code.hpp"

#include <mutex>
#include <thread>

namespace services {

URLShortener::URLShortener(std::shared_ptr<const Clock> clock) : clock_(std::move(clock)) {}

Result<std::string> URLShortener::ShortenURL(std::string_view originalURL) {
    if (originalURL.empty()) return {{}, {"URL cannot be empty"}};
    const std::unique_lock lock(mutex_);
    // An expired record that the sweep has not removed yet still occupies its code.
    std::string code = generateShortCode();
    while (urls.contains(code))
        code = generateShortCode();
    urls.emplace(code, URL{std::string(originalURL), clock_->now()});
    return {std::move(code), {}};
}

Result<std::string> URLShortener::GetOriginalURL(std::string_view shortCode) const {
    std::string originalURL;
    const Error err = GetOriginalURL(shortCode, originalURL);
    return {std::move(originalURL), err};
}

Error URLShortener::GetOriginalURL(std::string_view shortCode, std::string& originalURL) const {
    originalURL.clear();
    const std::shared_lock lock(mutex_);
    const auto found = urls.find(shortCode);
    if (found == urls.end()) return {"short code not found"};
    if (isExpired(found->second)) return {"URL has expired"};
    originalURL = found->second.OriginalURL;
    return {};
}

bool URLShortener::isExpired(const URL& url) const {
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
