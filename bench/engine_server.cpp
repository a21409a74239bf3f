// For the benchmarks only: the program's link and route, served on the engine named on the
// command line, so that an engine the program does not pick on this machine (Asio, which it
// never picks on Linux) is measured under the same load, and so that an engine can be measured
// beside the program rather than in its place. It prints the program's short-link line, with
// the port it listens on: the program's, 8080, unless another is given.
//
// Usage: engine_server uring|epoll|asio [port]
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
    const std::string_view name = argc >= 2 ? argv[1] : "";
    const std::string port = argc == 3 ? argv[2] : "8080";
    http::ServerOptions options;
    if (name == "uring") {
        options.engine = http::io::EngineKind::Uring;
    } else if (name == "epoll") {
        options.engine = http::io::EngineKind::Epoll;
    } else if (name == "asio") {
        options.engine = http::io::EngineKind::Asio;
    }
    if (!options.engine || argc > 3) {
        std::fputs("usage: engine_server uring|epoll|asio [port]\n", stderr);
        return 2;
    }
    // As the program sets itself up.
    platform::system::raiseOpenFileLimit();
    platform::system::returnLargeBlocksWhenFreed();
    platform::system::ignoreBrokenPipes();
    const auto shortener = services::NewURLShortener();
    const auto [code, err] = shortener->ShortenURL("https://www.wikipedia.org/");
    if (err) return 1;
    platform::console::writeStdout("Short URL: http://localhost:" + port + "/" + code + "\n");
    http::defaultRouter().handle("/", handleRedirect(shortener));

    auto [server, failure] =
        http::Server::make(http::defaultRouter(), platform::system::usableCpus(), options);
    if (!failure) failure = server->listen(":" + port);
    if (!failure) failure = server->serve();
    platform::logger::println(failure.message());
    return 1;
}
