#include "http/socket_options.hpp"

#include <winsock2.h> // first: the other Winsock headers build on it

#include <mstcpip.h>
#include <windows.h>
#include <ws2tcpip.h>

namespace http {
namespace {

// Winsock's per-socket keep-alive options. MinGW's headers do not name them yet.
constexpr int keepIdleOption = 3;      // TCP_KEEPALIVE (Windows 10 1709): seconds before probing
constexpr int keepCountOption = 16;    // TCP_KEEPCNT (Windows 10 1703)
constexpr int keepIntervalOption = 17; // TCP_KEEPINTVL (Windows 10 1709)

bool setTcpOption(SOCKET s, int option, DWORD value) {
    return ::setsockopt(s, IPPROTO_TCP, option, reinterpret_cast<const char*>(&value),
                        sizeof value) == 0;
}

} // namespace

void prepareListener(asio::ip::tcp::acceptor& listener, std::error_code& ec) {
    const SOCKET s = listener.native_handle();
    ::SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
    // No address-reuse option: on Windows SO_REUSEADDR lets a socket bind a port that another
    // one already listens on, so a taken port would go unnoticed.
    ec.clear();
}

void prepareAccepted(Socket& socket) {
    std::error_code ignored;
    socket.set_option(asio::ip::tcp::no_delay(true), ignored);
    socket.set_option(asio::socket_base::keep_alive(true), ignored);
    const SOCKET s = socket.native_handle();
    const DWORD idleSeconds = 15, intervalSeconds = 15, probes = 9;
    if (!setTcpOption(s, keepIdleOption, idleSeconds) ||
        !setTcpOption(s, keepIntervalOption, intervalSeconds)) {
        // Older systems (and Wine) take the two times only through this older control code,
        // in milliseconds.
        tcp_keepalive times{1, idleSeconds * 1000, intervalSeconds * 1000};
        DWORD returned = 0;
        ::WSAIoctl(s, SIO_KEEPALIVE_VALS, &times, sizeof times, nullptr, 0, &returned, nullptr,
                   nullptr);
    }
    // Where this fails the system's own count (10 probes) applies.
    setTcpOption(s, keepCountOption, probes);
}

} // namespace http
