// The program's start-up sequence: sets the process up, shortens the demonstration URL, prints
// its short link and serves the redirect on `port` until the server fails. The program runs it
// on the engine the system grants best; engine_server runs it on the engine it is told, which
// is how tests and benchmarks reach an engine the program would not pick here.
#pragma once

#include "http/io/server.hpp"

#include <cstdint>
#include <optional>
#include <string_view>

// Ends the process: 0 if the URL could not be shortened (the error is printed), 1 when the
// server fails (the failure is logged). `memoryBudget` replaces the server's default budget for
// what connections hold.
[[noreturn]] void runService(std::string_view port,
                             std::optional<http::EngineKind> engine = std::nullopt,
                             std::optional<std::uint64_t> memoryBudget = std::nullopt);
