// What one request costs the server between the read and the write: parsing the head, routing,
// looking the code up, building the 302 and framing it, all through a warm connection driver
// with no socket in the way. A counting operator new reports heap allocations per request, which
// must stay at zero once the thread's buffers have grown to fit.
#include "http/connection_driver.hpp"
#include "http/router.hpp"
#include "redirect_handler.hpp"
#include "services/url_shortener.hpp"

#include <benchmark/benchmark.h>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <new>
#include <string>
#include <string_view>

namespace {

// Only this thread's allocations count: the table's sweep thread is none of the request's
// business.
thread_local std::uint64_t allocations = 0;

void* allocate(std::size_t size) {
    ++allocations;
    if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
    throw std::bad_alloc();
}

void* allocateAligned(std::size_t size, std::align_val_t alignment) {
    ++allocations;
    const auto align = static_cast<std::size_t>(alignment);
    // aligned_alloc wants a size that is a multiple of the alignment.
    const std::size_t rounded = (size + align - 1) / align * align;
    if (void* p = std::aligned_alloc(align, rounded == 0 ? align : rounded)) return p;
    throw std::bad_alloc();
}

} // namespace

void* operator new(std::size_t size) { return allocate(size); }
void* operator new[](std::size_t size) { return allocate(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    ++allocations;
    return std::malloc(size == 0 ? 1 : size);
}
void* operator new[](std::size_t size, const std::nothrow_t& tag) noexcept {
    return operator new(size, tag);
}
void* operator new(std::size_t size, std::align_val_t alignment) {
    return allocateAligned(size, alignment);
}
void* operator new[](std::size_t size, std::align_val_t alignment) {
    return allocateAligned(size, alignment);
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }

namespace {

constexpr std::string_view demonstrationURL = "https://www.wikipedia.org/";
constexpr int pipelineDepth = 16;

// The program's own wiring: one table holding the demonstration link, one route over it.
struct Service {
    std::shared_ptr<services::URLShortener> shortener = services::NewURLShortener();
    http::Router router;
    std::string code;

    Service() {
        auto [shortCode, err] = shortener->ShortenURL(demonstrationURL);
        if (err) std::abort();
        code = std::move(shortCode);
        router.handle("/", handleRedirect(shortener));
    }
};

Service& service() {
    static Service s;
    return s;
}

// What a command-line client sends for the printed short link.
std::string typicalGet() {
    return "GET /" + service().code +
           " HTTP/1.1\r\nHost: localhost:8080\r\nUser-Agent: curl/7.88.1\r\nAccept: */*\r\n\r\n";
}

// What a desktop browser sends for a link clicked on a page: about 700 bytes, with a cookie.
std::string browserGet() {
    return "GET /" + service().code +
           " HTTP/1.1\r\n"
           "Host: localhost:8080\r\n"
           "Connection: keep-alive\r\n"
           "sec-ch-ua: \"Chromium\";v=\"131\", \"Not_A Brand\";v=\"24\"\r\n"
           "sec-ch-ua-mobile: ?0\r\n"
           "sec-ch-ua-platform: \"Linux\"\r\n"
           "Upgrade-Insecure-Requests: 1\r\n"
           "User-Agent: Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) "
           "Chrome/131.0.0.0 Safari/537.36\r\n"
           "Accept: text/html,application/xhtml+xml,application/xml;q=0.9,image/avif,"
           "image/webp,image/apng,*/*;q=0.8\r\n"
           "Sec-Fetch-Site: cross-site\r\n"
           "Sec-Fetch-Mode: navigate\r\n"
           "Sec-Fetch-User: ?1\r\n"
           "Sec-Fetch-Dest: document\r\n"
           "Referer: https://news.example.com/\r\n"
           "Accept-Encoding: gzip, deflate, br, zstd\r\n"
           "Accept-Language: en-GB,en;q=0.9,de;q=0.8\r\n"
           "Cookie: session=8f14e45fceea167a5a36dedd4bea2543; theme=dark\r\n"
           "\r\n";
}

// Feeds `input` through the connection driver, as an engine does with one read, and collects
// the replies in `sent`; false if it was not a clean run of keep-alive replies.
bool answerAll(http::ConnectionDriver& driver, std::string_view input, std::string& sent,
               http::ThreadScratch& scratch) {
    const http::Then then = http::sendInto(sent, driver, driver.received(input, scratch), scratch);
    return then == http::Then::Receive;
}

void run(benchmark::State& state, int depth, const std::string& request = typicalGet()) {
    std::string input;
    for (int i = 0; i < depth; ++i)
        input += request;
    // One per thread, as an I/O thread has: buffers that only some requests use (those that
    // frame a reply afresh, once a second) grow once, not once per run.
    static const auto scratch = std::make_unique<http::ThreadScratch>();
    http::ConnectionDriver driver(service().router);
    std::string sent;
    sent.reserve(16 * 1024);

    // Warm up: the thread's scratch buffers grow to size on the first requests.
    for (int i = 0; i < 4; ++i) {
        sent.clear();
        if (!answerAll(driver, input, sent, *scratch) ||
            !sent.starts_with("HTTP/1.1 302 Found\r\n")) {
            state.SkipWithError("the request did not get a keep-alive 302");
            return;
        }
    }

    const std::uint64_t before = allocations;
    for (auto _ : state) {
        sent.clear();
        answerAll(driver, input, sent, *scratch);
        benchmark::DoNotOptimize(sent.data());
        benchmark::ClobberMemory();
    }
    const std::uint64_t made = allocations - before;
    const auto requests = static_cast<double>(state.iterations()) * depth;
    state.SetItemsProcessed(static_cast<std::int64_t>(requests));
    state.counters["allocs/req"] = static_cast<double>(made) / requests;
    state.counters["reply_bytes"] = static_cast<double>(sent.size()) / depth;
}

void BM_KeepAliveGet(benchmark::State& state) { run(state, 1); }
void BM_PipelinedGets16(benchmark::State& state) { run(state, pipelineDepth); }
void BM_BrowserGet(benchmark::State& state) { run(state, 1, browserGet()); }

BENCHMARK(BM_KeepAliveGet);
BENCHMARK(BM_PipelinedGets16);
BENCHMARK(BM_BrowserGet);

} // namespace

BENCHMARK_MAIN();
