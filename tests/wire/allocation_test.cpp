// A warm keep-alive connection answers further requests without allocating on the server.
//
// How allocations are counted: this executable replaces the global operator new (every form)
// and aligned_alloc, through which Asio takes the memory of its operations.
// The client runs in this same process, and its reads and the test framework allocate freely,
// so the count is kept per thread: the handler marks the I/O thread that runs it, and from then
// on every allocation made on that thread counts, whatever code makes it (event loop, read,
// parse, route, handler, framing, write). The server runs a single I/O thread, so the one
// connection under test and the idle accept loop both live on the marked thread.
#include "http/reply.hpp"
#include "http/router.hpp"
#include "support/wire.hpp"

#include <atomic>
#include <cstdlib>
#include <gtest/gtest.h>
#include <new>
#include <string>

namespace {

thread_local bool onServerThread = false;
std::atomic<std::uint64_t> serverAllocations{0};

void count() {
    if (onServerThread) serverAllocations.fetch_add(1, std::memory_order_relaxed);
}

void* allocate(std::size_t size) {
    count();
    return std::malloc(size == 0 ? 1 : size);
}

void* allocateAligned(std::size_t size, std::align_val_t alignment) {
    count();
    void* p = nullptr;
    const std::size_t align = std::max(static_cast<std::size_t>(alignment), sizeof(void*));
    return posix_memalign(&p, align, size == 0 ? 1 : size) == 0 ? p : nullptr;
}

void* orThrow(void* p) {
    if (p == nullptr) throw std::bad_alloc();
    return p;
}

} // namespace

void* operator new(std::size_t size) { return orThrow(allocate(size)); }
void* operator new[](std::size_t size) { return orThrow(allocate(size)); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return allocate(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return allocate(size); }
void* operator new(std::size_t size, std::align_val_t a) {
    return orThrow(allocateAligned(size, a));
}
void* operator new[](std::size_t size, std::align_val_t a) {
    return orThrow(allocateAligned(size, a));
}
void* operator new(std::size_t size, std::align_val_t a, const std::nothrow_t&) noexcept {
    return allocateAligned(size, a);
}
void* operator new[](std::size_t size, std::align_val_t a, const std::nothrow_t&) noexcept {
    return allocateAligned(size, a);
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free(p); }

// Asio's handler memory bypasses operator new; its blocks are released with
// free(), which posix_memalign's blocks allow.
extern "C" void* aligned_alloc(std::size_t alignment, std::size_t size) noexcept {
    count();
    void* p = nullptr;
    return posix_memalign(&p, std::max(alignment, sizeof(void*)), size) == 0 ? p : nullptr;
}

namespace {

using testing_support::RawClient;
using testing_support::TestServer;

void handle(http::ReplyWriter& w, const http::Request& request, http::HandlerBuffers& buffers) {
    onServerThread = true;
    if (request.path == "/go") {
        http::redirectReply(w, request, "https://example.com/landing?from=short", 302,
                            buffers.redirect);
        return;
    }
    http::errorReply(w, "short code not found", 404);
}

const std::string redirect = "GET /go HTTP/1.1\r\nHost: a\r\n\r\n";
const std::string missing = "GET /missing HTTP/1.1\r\nHost: a\r\n\r\n";

bool isStatus(const std::string& reply, std::string_view statusLine) {
    return reply.starts_with(statusLine);
}

// One round of the requests a warm connection sees: each kind alone, then a pipelined batch.
void exchangeRound(RawClient& client) {
    client.send(redirect);
    EXPECT_TRUE(isStatus(client.readReply(), "HTTP/1.1 302 Found\r\n"));
    client.send(missing);
    EXPECT_TRUE(isStatus(client.readReply(), "HTTP/1.1 404 Not Found\r\n"));
    client.send(redirect + missing + redirect + missing);
    for (int i = 0; i < 2; ++i) {
        EXPECT_TRUE(isStatus(client.readReply(), "HTTP/1.1 302 Found\r\n"));
        EXPECT_TRUE(isStatus(client.readReply(), "HTTP/1.1 404 Not Found\r\n"));
    }
}

TEST(ServerAllocation, WarmKeepAliveConnectionAllocatesNothingPerRequest) {
    http::Router router;
    router.handle("/", handle);
    TestServer server(router, "127.0.0.1:0", 1);
    RawClient client(server.port());
    for (int i = 0; i < 8; ++i)
        exchangeRound(client);

    // The window opens after a reply and closes after another, so it spans whole request cycles:
    // whatever the server does after sending one reply falls inside it.
    const std::uint64_t before = serverAllocations.load();
    constexpr int rounds = 100;
    for (int i = 0; i < rounds; ++i)
        exchangeRound(client);
    EXPECT_EQ(serverAllocations.load() - before, 0u) << "over " << rounds * 6 << " requests";

    // The count is live: a new connection on the marked thread does allocate.
    const std::uint64_t beforeConnection = serverAllocations.load();
    RawClient second(server.port());
    second.send(missing);
    EXPECT_TRUE(isStatus(second.readReply(), "HTTP/1.1 404 Not Found\r\n"));
    EXPECT_GT(serverAllocations.load() - beforeConnection, 0u);
}

} // namespace
