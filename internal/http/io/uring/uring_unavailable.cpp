// Systems without io_uring: the Asio engine serves.
#include "http/io/engine.hpp"

namespace http::io {

std::unique_ptr<Engine> makeUringEngine(const EngineSetup&) { return nullptr; }

} // namespace http::io
