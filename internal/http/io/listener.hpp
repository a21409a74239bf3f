// The listening socket: opened with the system's own socket calls, and held as a plain value,
// its native handle and its address, that any backend can serve.
#pragma once

#include "http/io/sockets.hpp"
#include "platform/result.hpp"

#include <string>
#include <string_view>

namespace http::io {

class Listener {
  public:
    // Opens, binds and listens on `address`: "host:port", where an empty host means every
    // interface (IPv6 and IPv4 on one socket where the system allows) and port 0 any free
    // port. On failure the error is the line to log, e.g.
    // "listen tcp :8080: bind: Address already in use".
    static platform::Result<Listener> open(std::string_view address);

    Listener() = default;
    Listener(Listener&& other) noexcept;
    Listener& operator=(Listener&& other) noexcept;
    ~Listener();

    bool isOpen() const { return handle_ != sockets::invalid; }
    NativeSocket handle() const { return handle_; }
    bool ipv6() const { return ipv6_; }
    unsigned short port() const { return port_; }
    // As messages name it: "[::]:8080", "127.0.0.1:41234".
    const std::string& address() const { return address_; }
    // Hands the socket over to whoever closes it from now on.
    NativeSocket release();

  private:
    NativeSocket handle_ = sockets::invalid;
    bool ipv6_ = false;
    unsigned short port_ = 0;
    std::string address_;
};

} // namespace http::io
