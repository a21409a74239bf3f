// Systems without epoll: the Asio engine serves.
#include "http/io/engine.hpp"

namespace http::io {

std::unique_ptr<Engine> makeEpollEngine(const EngineSetup&) { return nullptr; }

} // namespace http::io
