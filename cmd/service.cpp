#include "service.hpp"

#include "http/io/server.hpp"
#include "http/router.hpp"
#include "platform/console.hpp"
#include "platform/logger.hpp"
#include "platform/system.hpp"
#include "redirect_handler.hpp"
#include "services/url_shortener.hpp"

#include <cstdlib>
#include <string>

namespace {

constexpr std::string_view demonstrationURL = "https://www.wikipedia.org/";

} // namespace

void runService(std::string_view port, std::optional<http::EngineKind> engine,
                std::optional<std::uint64_t> memoryBudget) {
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
        std::_Exit(0);
    }
    const std::string portText(port);
    platform::console::writeStdout("Short URL: http://localhost:" + portText + "/" + code + "\n");

    http::defaultRouter().handle("/", handleRedirect(shortener));
    platform::logger::println("Server starting on port " + portText + "...");
    http::ServerOptions options;
    options.engine = engine;
    options.memoryBudget = memoryBudget;
    const platform::Error failure =
        http::listenAndServe(":" + portText, http::defaultRouter(), std::move(options));
    platform::logger::println(failure.message());
    // No clean-up: the sweep and the open connections end with the process.
    std::_Exit(1);
}
