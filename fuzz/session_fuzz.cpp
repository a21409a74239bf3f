// Drives one connection's protocol engine with arbitrary bytes, delivered whole and in pieces
// cut where the input says, through the connection driver the engines use. Invariants: no crash
// or sanitizer report; every reply is well framed (status line, field lines, a body as long as
// its fields say, nothing after a reply that said close); and the replies do not depend on
// where the bytes were cut.
#include "http/connection_driver.hpp"
#include "http/reply.hpp"
#include "http/router.hpp"
#include "reply_framing.hpp"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace {

const http::Router& fuzzRouter() {
    static const http::Router router = [] {
        http::Router r;
        r.handle("/", [](http::ReplyWriter& w, const http::Request& request,
                         http::HandlerBuffers& buffers) {
            if (request.path == "/big") return w.write(std::string(3000, 'x'));
            if (request.path.size() % 2 == 0)
                return http::errorReply(w, "short code not found", 404);
            http::redirectReply(w, request, "https://example.org/a?b&c=\xc3\xa9", 302,
                                buffers.redirect);
        });
        return r;
    }();
    return router;
}

void check(bool ok) {
    if (!ok) std::abort();
}

// Feeds `pieces` in order through the connection driver, as an engine would, and returns
// everything sent plus how the connection ended.
std::string run(const std::vector<std::string_view>& pieces) {
    static const auto scratch = std::make_unique<http::ThreadScratch>();
    http::ConnectionDriver driver(fuzzRouter());
    std::string sent;
    const auto outcome = [&](http::Then then) -> const char* {
        switch (http::sendInto(sent, driver, then, *scratch)) {
        case http::Then::Close:
            return "<close>";
        case http::Then::LingerClose:
            return "<linger>";
        case http::Then::Receive:
        case http::Then::Send:
            break;
        }
        return nullptr;
    };
    for (const std::string_view piece : pieces) {
        if (const char* end = outcome(driver.received(piece, *scratch))) return sent + end;
    }
    const char* end = outcome(driver.ended(*scratch));
    return sent + (end ? end : "<ended>");
}

// Replaces each Date value (always 29 bytes) so runs a second apart compare equal.
std::string maskDates(std::string replies) {
    for (std::size_t at = 0; (at = replies.find("\r\nDate: ", at)) != std::string::npos;) {
        at += 8;
        replies.replace(at, 29, 29, '#');
    }
    return replies;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    // The first byte picks the piece size for the split delivery.
    const std::size_t step = data[0] % 17 + 1;
    const std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);

    const std::string whole = maskDates(run({bytes}));
    std::vector<std::string_view> pieces;
    for (std::size_t at = 0; at < bytes.size(); at += step)
        pieces.push_back(bytes.substr(at, step));
    const std::string split = maskDates(run(pieces));
    check(whole == split);
    if (const platform::Error fault = fuzz_support::replyFramingFault(whole)) {
        std::fprintf(stderr, "badly framed replies: %.*s\n",
                     static_cast<int>(fault.message().size()), fault.message().data());
        std::abort();
    }
    return 0;
}
