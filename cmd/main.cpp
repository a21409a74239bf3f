// The program: builds the link table, shortens the demonstration URL, prints its short link
// and serves the redirect on port 8080 until the server fails.
#include "http/router.hpp"
#include "http/server.hpp"
#include "platform/console.hpp"
#include "platform/logger.hpp"
#include "platform/system.hpp"
#include "redirect_handler.hpp"
#include "services/url_shortener.hpp"

#include <cstdlib>
#include <string>
#include <string_view>

namespace {

constexpr std::string_view demonstrationURL = "https://www.wikipedia.org/";
constexpr std::string_view listenAddress = ":8080";

} // namespace

int main() {
    // Every connection costs a descriptor, and idle ones are never timed out.
    platform::system::raiseOpenFileLimit();
    // A hostile client may make the server hold a 1 MiB head; that memory returns on close.
    platform::system::returnLargeBlocksWhenFreed();
    // A log line written to a standard error nobody reads any more is lost, not fatal.
    platform::system::ignoreBrokenPipes();
    // SIGTERM and SIGINT end it at once, also as a container's first process.
    platform::system::endAtOnceOnStopSignals();

    const auto shortener = services::NewURLShortener();
    const auto [code, err] = shortener->ShortenURL(demonstrationURL);
    if (err) {
        platform::console::writeStdout("Error: " + std::string(err.message()) + "\n");
        return 0;
    }
    platform::console::writeStdout("Short URL: http://localhost:8080/" + code + "\n");

    http::defaultRouter().handle("/", handleRedirect(shortener));
    platform::logger::println("Server starting on port 8080...");
    const platform::Error failure = http::listenAndServe(listenAddress, http::defaultRouter());
    platform::logger::println(failure.message());
    // No clean-up: the sweep and the open connections end with the process.
    std::_Exit(1);
}
