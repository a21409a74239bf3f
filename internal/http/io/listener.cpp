// Opening the listener: the address parsed, one socket bound and listening, or the failure.
#include "http/io/listener.hpp"

#include <charconv>
#include <climits>
#include <cstring>
#include <utility>

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#endif

namespace http::io {
namespace {

// Turns a textual address into one bound, listening stream socket, or an error worded for the log.
// Listener::open parses the text into host and port, picks the address family from the host's
// form, builds the socket address and then opens, prepares, binds and listens, in that order.
// Hosts are numeric only, as nothing here resolves names. Until the Listener takes the handle,
// each failing step closes the socket itself; afterwards the Listener is its single owner and
// moves or releases it.
struct HostPort {
    std::string host; // empty: every interface
    unsigned short port = 0;
};

// ":8080" or "127.0.0.1:0" or "[::1]:0".
platform::Result<HostPort> parseAddress(std::string_view address) {
    // The last colon splits host from port, as an IPv6 host has colons of its own: "[::1]:80"
    // gives "[::1]" and "80".
    const std::size_t colon = address.rfind(':');
    if (colon == std::string_view::npos) return {{}, "invalid address"};
    std::string_view name = address.substr(0, colon);
    if (name.size() >= 2 && name.front() == '[' && name.back() == ']') {
        name = name.substr(1, name.size() - 2);
    }
    HostPort parsed{std::string(name)};
    const std::string_view digits = address.substr(colon + 1);
    const auto [end, ec] =
        std::from_chars(digits.data(), digits.data() + digits.size(), parsed.port);
    // The whole rest must be a number that fits the port: "80x" stops early, "65536" is out of
    // range, and "[::1]" without a port leaves "1]", so all three are refused.
    if (ec != std::errc() || end != digits.data() + digits.size() || digits.empty()) {
        return {{}, "invalid address"};
    }
    return {std::move(parsed), {}};
}

// A socket address with the length its family uses, since bind is given the size of sockaddr_in or
// sockaddr_in6, not that of the whole storage.
struct SocketAddress {
    sockaddr_storage storage{};
    int length = 0;
};

// The socket address for `host` (empty: every interface, in `family`).
platform::Result<SocketAddress> socketAddress(const std::string& host, int family,
                                              unsigned short port) {
    SocketAddress where;
    if (family == AF_INET6) {
        auto& in6 = reinterpret_cast<sockaddr_in6&>(where.storage);
        in6.sin6_family = AF_INET6;
        in6.sin6_port = htons(port);
        where.length = sizeof in6;
        // An empty host needs no parsing: the storage starts zeroed, and the zero address is the
        // wildcard in both families.
        if (host.empty() || ::inet_pton(AF_INET6, host.c_str(), &in6.sin6_addr) == 1) {
            return {where, {}};
        }
        return {{}, "invalid address"};
    }
    auto& in4 = reinterpret_cast<sockaddr_in&>(where.storage);
    in4.sin_family = AF_INET;
    in4.sin_port = htons(port);
    where.length = sizeof in4;
    if (host.empty() || ::inet_pton(AF_INET, host.c_str(), &in4.sin_addr) == 1) {
        return {where, {}};
    }
    return {{}, "invalid address"};
}

// Formats the address and also hands its port back through `port`, in host byte order. IPv6 gets
// brackets so that the port's colon stands apart.
std::string printable(const sockaddr_storage& storage, unsigned short& port) {
    char text[INET6_ADDRSTRLEN] = "";
    if (storage.ss_family == AF_INET6) {
        const auto& in6 = reinterpret_cast<const sockaddr_in6&>(storage);
        port = ntohs(in6.sin6_port);
        ::inet_ntop(AF_INET6, &in6.sin6_addr, text, sizeof text);
        return "[" + std::string(text) + "]:" + std::to_string(port);
    }
    const auto& in4 = reinterpret_cast<const sockaddr_in&>(storage);
    port = ntohs(in4.sin_port);
    ::inet_ntop(AF_INET, &in4.sin_addr, text, sizeof text);
    return std::string(text) + ":" + std::to_string(port);
}

} // namespace

platform::Result<Listener> Listener::open(std::string_view address) {
    sockets::startUp();
    const std::string prefix = "listen tcp " + std::string(address) + ": ";
    const auto fail = [&](std::string_view step, NativeSocket s) -> platform::Result<Listener> {
        // The message is built before the socket is closed, as closing may overwrite the system's
        // last error.
        platform::Error err(prefix + std::string(step) + ": " +
                            sockets::errorText(sockets::lastError()));
        if (s != sockets::invalid) sockets::close(s);
        return {Listener(), std::move(err)};
    };
    const auto [hostPort, badAddress] = parseAddress(address);
    const auto& [host, port] = hostPort;
    const int family = host.find(':') == std::string::npos && !host.empty() ? AF_INET : AF_INET6;
    auto [where, badHost] = socketAddress(host, family, port);
    // After a failed parse the host is empty and converts without error, so the parse error is the
    // one reported.
    if (platform::Error err = badAddress ? badAddress : badHost) {
        return {Listener(), platform::Error(prefix + "address: " + std::string(err.message()))};
    }

    NativeSocket s = sockets::openStream(where.storage.ss_family);
    if (host.empty()) {
        // One IPv6 socket that also takes IPv4 clients, where the system has IPv6.
        int v6Only = 0;
        if (s == sockets::invalid ||
            ::setsockopt(s, IPPROTO_IPV6, IPV6_V6ONLY, reinterpret_cast<const char*>(&v6Only),
                         sizeof v6Only) != 0) {
            if (s != sockets::invalid) sockets::close(s);
            where = socketAddress(host, AF_INET, port).value; // every interface: never fails
            // `where` was rebuilt for IPv4 along with the socket, because bind and the ipv6 flag
            // below both read the family from it.
            s = sockets::openStream(AF_INET);
        }
    }
    if (s == sockets::invalid) return fail("socket", s);
    if (!sockets::prepareListener(s)) return fail("setsockopt", s);
    if (::bind(s, reinterpret_cast<const sockaddr*>(&where.storage), where.length) != 0) {
        return fail("bind", s);
    }
    // The system's maximum backlog: larger requests are cut down to it.
    if (::listen(s, INT_MAX) != 0) return fail("listen", s);

    Listener listener;
    listener.handle_ = s;
    listener.ipv6_ = where.storage.ss_family == AF_INET6;
    sockaddr_storage bound{};
    socklen_t boundLength = sizeof bound;
    ::getsockname(s, reinterpret_cast<sockaddr*>(&bound), &boundLength);
    listener.address_ = printable(bound, listener.port_);
    return {std::move(listener), {}};
}

// The source is left with the invalid handle, so its destructor does not close the socket that
// moved.
Listener::Listener(Listener&& other) noexcept
    : handle_(std::exchange(other.handle_, sockets::invalid)), ipv6_(other.ipv6_),
      port_(other.port_), address_(std::move(other.address_)) {}

Listener& Listener::operator=(Listener&& other) noexcept {
    if (this != &other) {
        // The socket held so far is closed before its handle is overwritten, or it would leak.
        if (isOpen()) sockets::close(handle_);
        handle_ = std::exchange(other.handle_, sockets::invalid);
        ipv6_ = other.ipv6_;
        port_ = other.port_;
        address_ = std::move(other.address_);
    }
    return *this;
}

Listener::~Listener() {
    if (isOpen()) sockets::close(handle_);
}

// Afterwards isOpen is false and the destructor closes nothing, while the address and port stay
// readable.
NativeSocket Listener::release() { return std::exchange(handle_, sockets::invalid); }

} // namespace http::io
