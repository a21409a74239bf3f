#include "http/socket_options.hpp"

#include <winsock2.h>
#include <ws2tcpip.h>

namespace http {
namespace {

// Winsock's per-socket keep-alive options (Windows 10 1709 and later).
constexpr int keepIdleOption = 3;      // TCP_KEEPALIVE: seconds before the first probe
constexpr int keepCountOption = 16;    // TCP_KEEPCNT
constexpr int keepIntervalOption = 17; // TCP_KEEPINTVL

} // namespace

void prepareListener(asio::ip::tcp::acceptor& listener, std::error_code& ec) {
    const SOCKET s = listener.native_handle();
    ::SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
    ec.clear(); // no address-reuse option: on Windows it would let another socket take the port
}

void prepareAccepted(asio::ip::tcp::socket& socket) {
    std::error_code ignored;
    socket.set_option(asio::ip::tcp::no_delay(true), ignored);
    socket.set_option(asio::socket_base::keep_alive(true), ignored);
    const SOCKET s = socket.native_handle();
    const DWORD idle = 15, interval = 15, count = 9;
    ::setsockopt(s, IPPROTO_TCP, keepIdleOption, reinterpret_cast<const char*>(&idle), sizeof idle);
    ::setsockopt(s, IPPROTO_TCP, keepIntervalOption, reinterpret_cast<const char*>(&interval),
                 sizeof interval);
    ::setsockopt(s, IPPROTO_TCP, keepCountOption, reinterpret_cast<const char*>(&count),
                 sizeof count);
}

} // namespace http
