// The HTTP/1.x server: one listener, one I/O thread per usable CPU, each with an event loop of
// its own, and one task per accepted connection on the loop it was handed to.
#pragma once

#include "http/detached_task.hpp"
#include "http/router.hpp"

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace http {

class Server {
  public:
    Server(const Router& router, unsigned threads);
    ~Server();

    // Opens the listener on `address`: "host:port", where an empty host means every
    // interface (IPv6 and IPv4 on one socket where the system allows) and port 0 any free
    // port. Returns "" or the failure, e.g. "listen tcp :8080: bind: Address already in use".
    std::string listen(std::string_view address);
    unsigned short port() const;

    // Serves until accepting fails for good and returns that failure's text. Running out of
    // descriptors or memory is not such a failure: it is logged and accepting resumes.
    std::string serve();

    // Ends serve() from another thread; for tests.
    void stop();

  private:
    struct Loop;
    DetachedTask acceptLoop();
    std::string listenerAddress() const; // "[::]:8080"

    const Router& router_;
    std::vector<std::unique_ptr<Loop>> loops_;
    asio::ip::tcp::acceptor listener_;
    std::string failure_;
};

// Listens on `address` and serves `router` with one I/O thread per usable CPU. Returns only
// on failure, with its text.
std::string listenAndServe(std::string_view address, const Router& router);

} // namespace http
