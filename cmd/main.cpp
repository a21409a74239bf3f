// The program: builds the link table, shortens the demonstration URL, prints its short link
// and serves the redirect on port 8080 until the server fails.
#include "console/console.hpp"
#include "http/router.hpp"
#include "http/server.hpp"
#include "logger/logger.hpp"
#include "redirect_handler.hpp"
#include "services/url_shortener.hpp"
#include "system/system.hpp"

#include <cstdlib>
#include <string>
#include <string_view>

namespace {

constexpr std::string_view demonstrationURL = "https://www.wikipedia.org/";
constexpr std::string_view listenAddress = ":8080";

} // namespace

int main() {
    // Every connection costs a descriptor, and idle ones are never timed out.
    system_info::raiseOpenFileLimit();
    // A hostile client may make the server hold a 1 MiB head; that memory returns on close.
    system_info::returnLargeBlocksWhenFreed();
    // A log line written to a standard error nobody reads any more is lost, not fatal.
    system_info::ignoreBrokenPipes();
    // SIGTERM and SIGINT end it at once, also as a container's first process.
    system_info::endAtOnceOnStopSignals();

    const auto shortener = services::NewURLShortener();
    const auto [code, err] = shortener->ShortenURL(demonstrationURL);
    if (err) {
        console::writeStdout("Error: " + std::string(err.message) + "\n");
        return 0;
    }
    console::writeStdout("Short URL: http://localhost:8080/" + code + "\n");

    http::defaultRouter().handle("/", handleRedirect(shortener));
    logger::println("Server starting on port 8080...");
    const std::string failure = http::listenAndServe(listenAddress, http::defaultRouter());
    logger::println(failure);
    // No clean-up: the sweep and the open connections end with the process.
    std::_Exit(1);
}
