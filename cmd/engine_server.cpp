// The program on the engine named on its command line, and on another port if one is given:
// how the tests and benchmarks reach an engine the program does not pick on this machine
// (Asio, which it never picks on Linux), and measure an engine beside the program rather than
// in its place.
//
// Usage: engine_server uring|epoll|asio [port] [--memory-budget=MIB]
//
// --memory-budget sets what connections may hold together, in MiB, in place of the server's
// default (half of the memory the process may use): how the tests make it small.
#include "service.hpp"

#include <charconv>
#include <cstdint>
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
    std::string_view port = "8080";
    std::optional<std::uint64_t> budget;
    bool usage = !engine;
    for (int i = 2; i < argc && !usage; ++i) {
        const std::string_view arg = argv[i];
        constexpr std::string_view flag = "--memory-budget=";
        if (arg.starts_with(flag)) {
            std::uint64_t mib = 0;
            const std::string_view digits = arg.substr(flag.size());
            const auto [end, ec] =
                std::from_chars(digits.data(), digits.data() + digits.size(), mib);
            usage = ec != std::errc() || end != digits.data() + digits.size() || mib == 0;
            budget = mib << 20;
        } else if (i == 2) {
            port = arg;
        } else {
            usage = true;
        }
    }
    if (usage) {
        std::fputs("usage: engine_server uring|epoll|asio [port] [--memory-budget=MIB]\n", stderr);
        return 2;
    }
    runService(port, engine, budget);
}
