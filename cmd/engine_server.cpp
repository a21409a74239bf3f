// The program on the engine named on its command line, and on another port if one is given:
// how the tests and benchmarks reach an engine the program does not pick on this machine
// (Asio, which it never picks on Linux), and measure an engine beside the program rather than
// in its place.
//
// Usage: engine_server uring|epoll|asio [port]
#include "service.hpp"

#include <cstdio>
#include <optional>
#include <string_view>

int main(int argc, char** argv) {
    const std::string_view name = argc >= 2 ? argv[1] : "";
    std::optional<http::EngineKind> engine;
    if (name == "uring") {
        engine = http::EngineKind::Uring;
    } else if (name == "epoll") {
        engine = http::EngineKind::Epoll;
    } else if (name == "asio") {
        engine = http::EngineKind::Asio;
    }
    if (!engine || argc > 3) {
        std::fputs("usage: engine_server uring|epoll|asio [port]\n", stderr);
        return 2;
    }
    runService(argc == 3 ? argv[2] : "8080", engine);
}
