// For the benchmarks only: the program's link and route, served on the engine named on the
// command line, so that an engine the program does not pick on this machine (Asio, which it
// never picks on Linux) is measured under the same load. It prints the program's short-link
// line and listens on the program's port.
//
// Usage: engine_server uring|epoll|asio
#include "http/router.hpp"
#include "http/server.hpp"
#include "platform/console.hpp"
#include "platform/logger.hpp"
#include "platform/system.hpp"
#include "redirect_handler.hpp"
#include "services/url_shortener.hpp"

#include <cstdio>
#include <string>
#include <string_view>

int main(int argc, char** argv) {
    const std::string_view name = argc == 2 ? argv[1] : "";
    http::ServerOptions options;
    if (name == "uring") {
        options.engine = http::io::EngineKind::Uring;
    } else if (name == "epoll") {
        options.engine = http::io::EngineKind::Epoll;
    } else if (name == "asio") {
        options.engine = http::io::EngineKind::Asio;
    } else {
        std::fputs("usage: engine_server uring|epoll|asio\n", stderr);
        return 2;
    }
    // As the program sets itself up.
    platform::system::raiseOpenFileLimit();
    platform::system::returnLargeBlocksWhenFreed();
    platform::system::ignoreBrokenPipes();
    const auto shortener = services::NewURLShortener();
    const auto [code, err] = shortener->ShortenURL("https://www.wikipedia.org/");
    if (err) return 1;
    platform::console::writeStdout("Short URL: http://localhost:8080/" + code + "\n");
    http::defaultRouter().handle("/", handleRedirect(shortener));

    auto [server, failure] =
        http::Server::make(http::defaultRouter(), platform::system::usableCpus(), options);
    if (!failure) failure = server->listen(":8080");
    if (!failure) failure = server->serve();
    platform::logger::println(failure.message());
    return 1;
}
