// The program: builds the link table, shortens the demonstration URL, prints its short link.
#include "console/console.hpp"
#include "services/url_shortener.hpp"

#include <string>
#include <string_view>

namespace {

constexpr std::string_view demonstrationURL = "https://www.wikipedia.org/";

} // namespace

int main() {
    const auto shortener = services::NewURLShortener();
    const auto [code, err] = shortener->ShortenURL(demonstrationURL);
    if (err) {
        console::writeStdout("Error: " + std::string(err.message) + "\n");
        return 0;
    }
    console::writeStdout("Short URL: http://localhost:8080/" + code + "\n");
    return 0;
}
