// The redirect route over real sockets: whole replies compared byte for byte, Date masked, with
// the link table on a fake clock so that expiry and the sweep are driven by hand.
#include "redirect_handler.hpp"

#include "http/router.hpp"
#include "services/url_shortener.hpp"
#include "support/fake_clock.hpp"
#include "support/wire.hpp"

#include <cctype>
#include <chrono>
#include <cstdio>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <string_view>

namespace {

using std::chrono::minutes;
using std::chrono::nanoseconds;
using testing_support::FakeClock;
using testing_support::maskDate;
using testing_support::RawClient;
using testing_support::TestServer;

constexpr std::string_view target = "https://example.org/start";

// clang-format off
constexpr std::string_view foundGet =
    "HTTP/1.1 302 Found\r\n"
    "Content-Type: text/html; charset=utf-8\r\n"
    "Location: https://example.org/start\r\n"
    "Date: <date>\r\n"
    "Content-Length: 48\r\n"
    "\r\n"
    "<a href=\"https://example.org/start\">Found</a>.\n\n";
constexpr std::string_view foundHead =
    "HTTP/1.1 302 Found\r\n"
    "Content-Type: text/html; charset=utf-8\r\n"
    "Location: https://example.org/start\r\n"
    "Date: <date>\r\n"
    "\r\n";
// Any method but GET and HEAD: no Content-Type, so no body either.
constexpr std::string_view foundOther =
    "HTTP/1.1 302 Found\r\n"
    "Location: https://example.org/start\r\n"
    "Date: <date>\r\n"
    "Content-Length: 0\r\n"
    "\r\n";
constexpr std::string_view notFound =
    "HTTP/1.1 404 Not Found\r\n"
    "Content-Type: text/plain; charset=utf-8\r\n"
    "X-Content-Type-Options: nosniff\r\n"
    "Date: <date>\r\n"
    "Content-Length: 21\r\n"
    "\r\n"
    "short code not found\n";
constexpr std::string_view notFoundHead =
    "HTTP/1.1 404 Not Found\r\n"
    "Content-Type: text/plain; charset=utf-8\r\n"
    "X-Content-Type-Options: nosniff\r\n"
    "Date: <date>\r\n"
    "Content-Length: 21\r\n"
    "\r\n";
constexpr std::string_view expired =
    "HTTP/1.1 404 Not Found\r\n"
    "Content-Type: text/plain; charset=utf-8\r\n"
    "X-Content-Type-Options: nosniff\r\n"
    "Date: <date>\r\n"
    "Content-Length: 16\r\n"
    "\r\n"
    "URL has expired\n";
constexpr std::string_view expiredHead =
    "HTTP/1.1 404 Not Found\r\n"
    "Content-Type: text/plain; charset=utf-8\r\n"
    "X-Content-Type-Options: nosniff\r\n"
    "Date: <date>\r\n"
    "Content-Length: 16\r\n"
    "\r\n";
// clang-format on

// Position 1 of a generated code is never "z", so this code is never in the table.
constexpr std::string_view unknownCode = "zzzzzzzz";
// The router's 301 to the canonical path of the code, for GET.
constexpr std::string_view movedToCode = "HTTP/1.1 301 Moved Permanently\r\n"
                                         "Content-Type: text/html; charset=utf-8\r\n"
                                         "Location: /{code}\r\n"
                                         "Date: <date>\r\n"
                                         "Content-Length: 44\r\n"
                                         "\r\n"
                                         "<a href=\"/{code}\">Moved Permanently</a>.\n\n";

http::Router redirectRouter(std::shared_ptr<services::URLShortener> shortener) {
    http::Router router;
    router.handle("/", handleRedirect(std::move(shortener)));
    return router;
}

// A request with a Host, and for POST a small body the handler never reads.
std::string request(std::string_view method, std::string_view path) {
    std::string bytes = std::string(method) + " " + std::string(path) + " HTTP/1.1\r\n";
    bytes += "Host: sho.rt\r\n";
    if (method == "POST") return bytes + "Content-Length: 4\r\n\r\nbody";
    return bytes + "\r\n";
}

// `text` with each "{code}" replaced by `code`, "{pct}" by `code` percent-encoded byte by byte
// and "{CODE}" by `code` with the case of every letter swapped.
std::string fill(std::string_view text, std::string_view code) {
    std::string percent, swapped;
    for (const char c : code) {
        char escape[4];
        std::snprintf(escape, sizeof escape, "%%%02X", static_cast<unsigned char>(c));
        percent += escape;
        const auto u = static_cast<unsigned char>(c);
        swapped += static_cast<char>(std::isupper(u) ? std::tolower(u) : std::toupper(u));
    }
    std::string out(text);
    for (const auto& [mark, by] : {std::pair<std::string_view, std::string_view>{"{code}", code},
                                   {"{pct}", percent},
                                   {"{CODE}", swapped}}) {
        for (std::size_t at; (at = out.find(mark)) != std::string::npos;) {
            out.replace(at, mark.size(), by);
        }
    }
    return out;
}

// A link table on a fake clock behind the one redirect route, served on an ephemeral port. The
// link `code` is filed at the instant the sweep's schedule starts, so after twelve passes it is
// exactly one hour old.
class RedirectWire : public ::testing::Test {
  protected:
    RedirectWire() { clock->awaitSleepCalls(1); } // the sweep is waiting for its first tick

    // One request on a fresh connection; the reply with its Date masked.
    std::string exchange(std::string_view method, std::string_view path) {
        RawClient client(server.port());
        client.send(request(method, path));
        return maskDate(client.readReply(method == "HEAD"));
    }

    // Moves the clock to the sweep's next tick and waits until that pass is over.
    void runPass() {
        ++passes;
        clock->advance(minutes(5) - sinceTick);
        sinceTick = {};
        clock->awaitSleepCalls(passes + 1);
    }
    void runPasses(int count) {
        for (int i = 0; i < count; ++i)
            runPass();
    }
    void advanceBetweenTicks(nanoseconds by) {
        clock->advance(by);
        sinceTick += by;
    }

    std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
    std::shared_ptr<services::URLShortener> shortener = services::NewURLShortener(clock);
    const std::string code = shortener->ShortenURL(target).value;
    const http::Router router = redirectRouter(shortener);
    TestServer server{router};
    int passes = 0;
    nanoseconds sinceTick{};
};

enum class Link { Live, Unknown, Expired };

struct MethodCase {
    const char* name;
    std::string_view method;
    Link link;
    std::string_view want;
};

// clang-format off
const MethodCase methodCases[] = {
    {"live GET",       "GET",    Link::Live,    foundGet},
    {"live HEAD",      "HEAD",   Link::Live,    foundHead},
    {"live POST",      "POST",   Link::Live,    foundOther},
    {"live DELETE",    "DELETE", Link::Live,    foundOther},
    {"live FOO",       "FOO",    Link::Live,    foundOther},
    {"unknown GET",    "GET",    Link::Unknown, notFound},
    {"unknown HEAD",   "HEAD",   Link::Unknown, notFoundHead},
    {"unknown POST",   "POST",   Link::Unknown, notFound},
    {"unknown DELETE", "DELETE", Link::Unknown, notFound},
    {"unknown FOO",    "FOO",    Link::Unknown, notFound},
    {"expired GET",    "GET",    Link::Expired, expired},
    {"expired HEAD",   "HEAD",   Link::Expired, expiredHead},
    {"expired POST",   "POST",   Link::Expired, expired},
    {"expired DELETE", "DELETE", Link::Expired, expired},
    {"expired FOO",    "FOO",    Link::Expired, expired},
};
// clang-format on

TEST_F(RedirectWire, AnswersEachMethodForLiveUnknownAndExpiredLinks) {
    // Age `code` past one hour without a sweep pass reaching it, then file a fresh link.
    runPasses(12);
    advanceBetweenTicks(nanoseconds(1));
    const std::string liveCode = shortener->ShortenURL(target).value;

    for (const MethodCase& c : methodCases) {
        SCOPED_TRACE(c.name);
        const std::string_view linkCode = c.link == Link::Live      ? std::string_view(liveCode)
                                          : c.link == Link::Expired ? std::string_view(code)
                                                                    : unknownCode;
        EXPECT_EQ(exchange(c.method, "/" + std::string(linkCode)), c.want);
    }
}

struct PathCase {
    const char* name;
    std::string_view method;
    std::string_view path;     // "{code}", "{pct}" and "{CODE}" as in fill()
    std::string_view want;     // the same marks
    std::string_view location; // for a 301: where to go next, which must then give foundGet
};

// clang-format off
const PathCase pathCases[] = {
    {"root alone is the empty code",      "GET", "/",                        notFound, ""},
    {"query is ignored",                  "GET", "/{code}?utm=x&y=%zz",      foundGet, ""},
    {"empty query is ignored",            "GET", "/{code}?",                 foundGet, ""},
    {"trailing slash joins the code",     "GET", "/{code}/",                 notFound, ""},
    {"encoded trailing slash too",        "GET", "/{code}%2F",               notFound, ""},
    {"percent-encoded code is decoded",   "GET", "/{pct}",                   foundGet, ""},
    {"letter case matters",               "GET", "/{CODE}",                  notFound, ""},
    {"code with a suffix",                "GET", "/{code}x",                 notFound, ""},
    {"double slash",                      "GET", "//{code}",                 movedToCode, "/{code}"},
    {"dot segment",                       "GET", "/./{code}",                movedToCode, "/{code}"},
    {"dot-dot segment",                   "GET", "/x/../{code}",             movedToCode, "/{code}"},
    {"dot-dot at the root",               "GET", "/../{code}",               movedToCode, "/{code}"},
    {"final dot drops the slash",         "GET", "/{code}/.",                movedToCode, "/{code}"},
    {"query kept on the 301",             "GET", "//{code}?a=1&b=2",
     "HTTP/1.1 301 Moved Permanently\r\n"
     "Content-Type: text/html; charset=utf-8\r\n"
     "Location: /{code}?a=1&b=2\r\n"
     "Date: <date>\r\n"
     "Content-Length: 56\r\n"
     "\r\n"
     "<a href=\"/{code}?a=1&amp;b=2\">Moved Permanently</a>.\n\n",                       "/{code}?a=1&b=2"},
    {"escapes kept on the 301",           "GET", "//{pct}",
     "HTTP/1.1 301 Moved Permanently\r\n"
     "Content-Type: text/html; charset=utf-8\r\n"
     "Location: /{pct}\r\n"
     "Date: <date>\r\n"
     "Content-Length: 60\r\n"
     "\r\n"
     "<a href=\"/{pct}\">Moved Permanently</a>.\n\n",                                    "/{pct}"},
    {"HEAD gets no body on the 301",      "HEAD", "//{code}",
     "HTTP/1.1 301 Moved Permanently\r\n"
     "Content-Type: text/html; charset=utf-8\r\n"
     "Location: /{code}\r\n"
     "Date: <date>\r\n"
     "\r\n",                                                                             ""},
    {"POST gets no body on the 301",      "POST", "//{code}",
     "HTTP/1.1 301 Moved Permanently\r\n"
     "Location: /{code}\r\n"
     "Date: <date>\r\n"
     "Content-Length: 0\r\n"
     "\r\n",                                                                             ""},
};
// clang-format on

TEST_F(RedirectWire, RoutesEachPathFormToTheCodeItNames) {
    for (const PathCase& c : pathCases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(exchange(c.method, fill(c.path, code)), fill(c.want, code));
        if (!c.location.empty()) {
            EXPECT_EQ(exchange("GET", fill(c.location, code)), foundGet) << "after the 301";
        }
    }
}

struct TargetCase {
    const char* name;
    std::string_view target;
    std::string_view want;
};

// clang-format off
const TargetCase targetCases[] = {
    {"HTML-special bytes raw in Location, escaped in the body",
     "https://example.org/?q=a&b=<c>\"d'e",
     "HTTP/1.1 302 Found\r\n"
     "Content-Type: text/html; charset=utf-8\r\n"
     "Location: https://example.org/?q=a&b=<c>\"d'e\r\n"
     "Date: <date>\r\n"
     "Content-Length: 75\r\n"
     "\r\n"
     "<a href=\"https://example.org/?q=a&amp;b=&lt;c&gt;&#34;d&#39;e\">Found</a>.\n\n"},
    {"bytes from 0x80 as lower-case escapes in Location, raw in the body",
     "https://example.org/caf\xc3\xa9/%41 \xff",
     "HTTP/1.1 302 Found\r\n"
     "Content-Type: text/html; charset=utf-8\r\n"
     "Location: https://example.org/caf%c3%a9/%41 %ff\r\n"
     "Date: <date>\r\n"
     "Content-Length: 54\r\n"
     "\r\n"
     "<a href=\"https://example.org/caf\xc3\xa9/%41 \xff\">Found</a>.\n\n"},
    {"a target without scheme or host is resolved against the short link's path",
     "example.org/a/../b",
     "HTTP/1.1 302 Found\r\n"
     "Content-Type: text/html; charset=utf-8\r\n"
     "Location: /example.org/b\r\n"
     "Date: <date>\r\n"
     "Content-Length: 37\r\n"
     "\r\n"
     "<a href=\"/example.org/b\">Found</a>.\n\n"},
};
// clang-format on

TEST_F(RedirectWire, EscapesTheTargetForLocationAndForTheBodyApart) {
    for (const TargetCase& c : targetCases) {
        SCOPED_TRACE(c.name);
        const std::string linkCode = shortener->ShortenURL(c.target).value;
        EXPECT_EQ(exchange("GET", "/" + linkCode), c.want);
    }
}

TEST_F(RedirectWire, LinkLivesExactlyOneHourThenExpiresUntilTheSweepRemovesIt) {
    runPasses(12);
    EXPECT_EQ(exchange("GET", "/" + code), foundGet) << "exactly one hour old";
    advanceBetweenTicks(nanoseconds(1));
    EXPECT_EQ(exchange("GET", "/" + code), expired) << "a moment past one hour, not yet swept";
    runPass();
    EXPECT_EQ(exchange("GET", "/" + code), notFound) << "removed by the thirteenth pass";
}

TEST_F(RedirectWire, KeepsTheConnectionForPipelinedRequestsOfEveryMethod) {
    // A stray body byte after HEAD, or an unread POST body, would shift every later reply.
    RawClient client(server.port());
    client.send(request("HEAD", "/" + code) + request("POST", "/" + code) +
                request("GET", "/" + std::string(unknownCode)) + request("GET", "/" + code));
    EXPECT_EQ(maskDate(client.readReply(true)), foundHead);
    EXPECT_EQ(maskDate(client.readReply()), foundOther);
    EXPECT_EQ(maskDate(client.readReply()), notFound);
    EXPECT_EQ(maskDate(client.readReply()), foundGet);
}

} // namespace
