// The Windows forms of the few socket calls that differ per system.
#include "http/io/sockets.hpp"

#include <winsock2.h> // first: the other Winsock headers build on it

#include <mstcpip.h>
#include <mutex>
#include <windows.h>
#include <ws2tcpip.h>

namespace http::io::sockets {
namespace {

// Winsock's per-socket keep-alive options. MinGW's headers do not name them yet.
constexpr int keepIdleOption = 3;      // TCP_KEEPALIVE (Windows 10 1709): seconds before probing
constexpr int keepCountOption = 16;    // TCP_KEEPCNT (Windows 10 1703)
constexpr int keepIntervalOption = 17; // TCP_KEEPINTVL (Windows 10 1709)

bool setOption(SOCKET s, int level, int option, DWORD value) {
    return ::setsockopt(s, level, option, reinterpret_cast<const char*>(&value), sizeof value) == 0;
}

} // namespace

const NativeSocket invalid = INVALID_SOCKET;

void startUp() {
    static std::once_flag once;
    std::call_once(once, [] {
        WSADATA data;
        ::WSAStartup(MAKEWORD(2, 2), &data); // never undone: the process ends with the server
    });
}

NativeSocket openStream(int family) {
    // Overlapped, so that Asio's completion port can serve it; not inherited by children.
    const SOCKET s =
        ::WSASocketW(family, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_OVERLAPPED);
    if (s != INVALID_SOCKET) {
        ::SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
    }
    return s;
}

void close(NativeSocket socket) { ::closesocket(socket); }

int lastError() { return ::WSAGetLastError(); }

// The system's own wording, as Windows programs show it.
std::string errorText(int code) {
    char* text = nullptr;
    DWORD length = ::FormatMessageA(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, static_cast<DWORD>(code), MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT),
        reinterpret_cast<char*>(&text), 0, nullptr);
    while (length > 0 && (text[length - 1] == '\n' || text[length - 1] == '\r'))
        --length;
    std::string message =
        length > 0 ? std::string(text, length) : "system error " + std::to_string(code);
    ::LocalFree(text);
    return message;
}

// No address-reuse option: on Windows SO_REUSEADDR lets a socket bind a port that another one
// already listens on, so a taken port would go unnoticed.
bool prepareListener(NativeSocket) { return true; }

void prepareAccepted(NativeSocket socket) {
    const SOCKET s = socket;
    setOption(s, IPPROTO_TCP, TCP_NODELAY, 1);
    setOption(s, SOL_SOCKET, SO_KEEPALIVE, 1);
    const DWORD idleSeconds = 15, intervalSeconds = 15, probes = 9;
    if (!setOption(s, IPPROTO_TCP, keepIdleOption, idleSeconds) ||
        !setOption(s, IPPROTO_TCP, keepIntervalOption, intervalSeconds)) {
        // Older systems (and Wine) take the two times only through this older control code,
        // in milliseconds.
        tcp_keepalive times{1, idleSeconds * 1000, intervalSeconds * 1000};
        DWORD returned = 0;
        ::WSAIoctl(s, SIO_KEEPALIVE_VALS, &times, sizeof times, nullptr, 0, &returned, nullptr,
                   nullptr);
    }
    // Where this fails the system's own count (10 probes) applies.
    setOption(s, IPPROTO_TCP, keepCountOption, probes);
}

} // namespace http::io::sockets
