// Server behaviour that shows only where the system refuses something. Each group runs under
// seccomp_launcher with the option its name gives (see CMakeLists.txt), never on its own.
#include "http/reply.hpp"
#include "http/router.hpp"
#include "support/wire.hpp"

#include <gtest/gtest.h>
#include <string>

namespace {

using testing_support::RawClient;
using testing_support::TestServer;

const http::Router& notFoundRouter() {
    static const http::Router router = [] {
        http::Router r;
        r.handle("/", [](http::ReplyWriter& w, const http::Request&, http::HandlerBuffers&) {
            http::errorReply(w, "short code not found", 404);
        });
        return r;
    }();
    return router;
}

const std::string get = "GET /x HTTP/1.1\r\nHost: a\r\n\r\n";
const std::string notFound = "HTTP/1.1 404 Not Found\r\n";

// --no-io-uring: io_uring_setup fails with EPERM, as under a container's default profile.
TEST(WithoutIoUring, TheServerServesOnEpollUnaskedAndOnAsioWhenAsked) {
    const auto [server, err] = http::Server::make(notFoundRouter(), 2);
    ASSERT_FALSE(err) << err.message();
    EXPECT_EQ(server->engine(), http::io::EngineKind::Epoll);
    http::ServerOptions uring;
    uring.engine = http::io::EngineKind::Uring;
    const auto [none, refused] = http::Server::make(notFoundRouter(), 2, uring);
    EXPECT_EQ(none, nullptr);
    EXPECT_EQ(refused.message(), "io_uring is not available here");

    for (const auto engine : {http::io::EngineKind::Epoll, http::io::EngineKind::Asio}) {
        SCOPED_TRACE(engine == http::io::EngineKind::Epoll ? "epoll" : "asio");
        http::ServerOptions options;
        options.engine = engine;
        TestServer serving(notFoundRouter(), "127.0.0.1:0", 2, options);
        RawClient client(serving.port());
        client.send(get);
        EXPECT_TRUE(client.readReply().starts_with(notFound));
    }
}

// --no-ipv6: IPv6 sockets cannot be made, as on a system without IPv6.
TEST(WithoutIPv6, TheListenerOnEveryInterfaceFallsBackToIPv4) {
    TestServer server(notFoundRouter(), ":0");
    RawClient client(server.port());
    client.send(get);
    EXPECT_TRUE(client.readReply().starts_with(notFound));
}

TEST(WithoutIPv6, AnIPv6AddressFailsWithTheSystemsText) {
    const auto [server, err] = http::Server::make(notFoundRouter(), 1);
    ASSERT_FALSE(err) << err.message();
    EXPECT_EQ(server->listen("[::1]:0").message(),
              "listen tcp [::1]:0: socket: " +
                  std::error_code(EAFNOSUPPORT, std::system_category()).message());
}

} // namespace
