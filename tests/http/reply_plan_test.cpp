/*
 * Checks what is decided about a connection once a request head has been parsed and a handler has
 * replied: how the reply's body is framed, which "Connection" value the server adds, whether the
 * connection closes, and how much request body to skip. Each table row pairs a literal head with
 * one of a few canned replies; the head goes through the real parser, the reply is built by
 * makeReply, and planReply combines the two into a plan that is compared field by field. No
 * sockets are involved, and request bodies are never supplied, so a plan rests on the head and the
 * reply alone. A second, smaller table checks the two flags taken from the request's version and
 * method.
 */
#include "http/reply_plan.hpp"

#include "http/request_parser.hpp"

#include <gtest/gtest.h>
#include <string>
#include <string_view>
#include <variant>

namespace {

using http::BodyFrame;
using http::BodySkip;

// The handler's replies the rows choose from.
enum class Reply {
    Small,        // a body short enough for a "Content-Length"
    Large,        // a body past maxBufferedBody: chunked in HTTP/1.1, until close in HTTP/1.0
    Empty,        // a status and nothing written, as OPTIONS "*" gets
    Refusal,      // the handler's own "Connection: close" on a bodiless 4xx, as 417 gets
    OwnKeepAlive, // the handler's own "Connection: keep-alive"
};

// Builds a fresh writer on each call, so nothing a row's reply holds can leak into the next row.
http::ReplyWriter makeReply(Reply reply) {
    http::ReplyWriter w;
    switch (reply) {
    case Reply::Small:
        w.write("POST");
        break;
    case Reply::Large:
        // One byte over is the smallest body past the bound, so an off-by-one in the comparison
        // would show as a "Content-Length" frame in the rows for large replies.
        w.write(std::string(http::maxBufferedBody + 1, 'x'));
        break;
    case Reply::Empty:
        // Sets a status but writes no body. The rows using this reply still expect a ContentLength
        // frame, not None: an empty body has a length too, and stating it lets the client find the
        // next reply.
        w.writeHeader(200);
        break;
    case Reply::Refusal:
        w.setField("Connection", "close");
        w.writeHeader(417);
        break;
    case Reply::OwnKeepAlive:
        w.setField("Connection", "keep-alive");
        w.write("POST");
        break;
    }
    return w;
}

// Folds the plan's two flags into one expectation: KeepOpen is close and linger both false, Close
// is close alone, LingerClose is both true. Lingering without closing therefore cannot be written
// in a row.
enum class After { KeepOpen, Close, LingerClose };

struct PlanCase {
    const char* name;
    // A complete head ending in its blank line. Where it announces a body, the bytes are left out,
    // since the plan is made before they are read.
    std::string_view head;
    Reply reply;
    // Depends on version, method and reply size together. The large reply is Chunked for a 1.1 GET
    // and UntilClose for a 1.0 GET, which forces a close even if the client asked for keep-alive.
    // A 1.0 HEAD with keep-alive gets None and stays open, as no body end has to be marked.
    BodyFrame frame;
    // Empty means the server adds nothing: either the version's default already says it, or the
    // handler has set the field itself.
    std::string_view connection; // the server's own "Connection" value
    After after;
    BodySkip skip;
    // For Length, the exact "Content-Length", such as 5. A chunked body does not tell its size in
    // the head, so there it is the most that may be skipped: 262144, or 4096 for OPTIONS "*". Zero
    // when nothing is skipped.
    std::uint64_t skipLimit;
};

constexpr BodyFrame length = BodyFrame::ContentLength;
constexpr BodyFrame chunked = BodyFrame::Chunked;
constexpr BodyFrame untilClose = BodyFrame::UntilClose;
constexpr BodyFrame noBody = BodyFrame::None;
constexpr After open = After::KeepOpen;
constexpr After close = After::Close;
constexpr After linger = After::LingerClose;
constexpr BodySkip noSkip = BodySkip::None;
constexpr BodySkip skipLength = BodySkip::Length;
constexpr BodySkip skipChunked = BodySkip::Chunked;

// Every keep-alive and close situation a client can meet, by version, "Connection" tokens,
// request body framing, expectation and the handler's own "Connection" field.
// clang-format off
const PlanCase planCases[] = {
    // Versions and the client's "Connection" tokens.
    {"1.1 persists",                 "GET / HTTP/1.1\r\nHost: a\r\n\r\n", Reply::Small, length, "", open, noSkip, 0},
    {"1.1 keep-alive is not echoed", "GET / HTTP/1.1\r\nHost: a\r\nConnection: keep-alive\r\n\r\n", Reply::Small, length, "", open, noSkip, 0},
    {"1.1 client closes",            "GET / HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n", Reply::Small, length, "close", close, noSkip, 0},
    {"1.1 close among tokens, any case", "GET / HTTP/1.1\r\nHost: a\r\nConnection: Upgrade, CLOSE\r\n\r\n", Reply::Small, length, "close", close, noSkip, 0},
    {"1.1 close beside keep-alive",  "GET / HTTP/1.1\r\nHost: a\r\nConnection: keep-alive, close\r\n\r\n", Reply::Small, length, "close", close, noSkip, 0},
    {"1.9 is 1.1",                   "GET / HTTP/1.9\r\nHost: a\r\n\r\n", Reply::Small, length, "", open, noSkip, 0},
    {"1.0 closes",                   "GET / HTTP/1.0\r\n\r\n", Reply::Small, length, "", close, noSkip, 0},
    {"1.0 keep-alive persists and is told so", "GET / HTTP/1.0\r\nConnection: Keep-Alive\r\n\r\n", Reply::Small, length, "keep-alive", open, noSkip, 0},
    {"1.0 close beside keep-alive",  "GET / HTTP/1.0\r\nConnection: keep-alive, close\r\n\r\n", Reply::Small, length, "", close, noSkip, 0},
    {"1.0 close, then keep-alive in another field", "GET / HTTP/1.0\r\nConnection: close\r\nConnection: Keep-Alive\r\n\r\n", Reply::Small, length, "", close, noSkip, 0},
    // Reply framing.
    {"1.1 large body chunked",       "GET / HTTP/1.1\r\nHost: a\r\n\r\n", Reply::Large, chunked, "", open, noSkip, 0},
    {"1.1 chunked, then closed",     "GET / HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n", Reply::Large, chunked, "close", close, noSkip, 0},
    {"1.0 large body until close",   "GET / HTTP/1.0\r\n\r\n", Reply::Large, untilClose, "", close, noSkip, 0},
    {"1.0 keep-alive, large body until close", "GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", Reply::Large, untilClose, "", close, noSkip, 0},
    {"HEAD 1.1 closing sends no body", "HEAD / HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n", Reply::Small, length, "close", close, noSkip, 0},
    {"HEAD 1.0 keep-alive of a large body", "HEAD / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", Reply::Large, noBody, "keep-alive", open, noSkip, 0},
    // Request bodies: skipped up to the limit, else the connection closes while they drain.
    {"body skipped by length",       "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\n\r\n", Reply::Small, length, "", open, skipLength, 5},
    {"Content-Length 0 is no body",  "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 0\r\n\r\n", Reply::Small, length, "", open, noSkip, 0},
    {"body at the limit",            "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 262144\r\n\r\n", Reply::Small, length, "", open, skipLength, 262144},
    {"body past the limit",          "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 262145\r\n\r\n", Reply::Small, length, "close", linger, noSkip, 0},
    {"chunked body skipped up to the limit", "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n", Reply::Small, length, "", open, skipChunked, 262144},
    {"chunked beside Content-Length", "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n", Reply::Small, length, "close", linger, noSkip, 0},
    {"body on a closing request is not skipped", "POST / HTTP/1.1\r\nHost: a\r\nConnection: close\r\nContent-Length: 5\r\n\r\n", Reply::Small, length, "close", close, noSkip, 0},
    {"1.0 keep-alive body skipped",  "POST / HTTP/1.0\r\nConnection: keep-alive\r\nContent-Length: 5\r\n\r\n", Reply::Small, length, "keep-alive", open, skipLength, 5},
    {"1.0 keep-alive body past the limit is told close", "POST / HTTP/1.0\r\nConnection: keep-alive\r\nContent-Length: 262145\r\n\r\n", Reply::Small, length, "close", linger, noSkip, 0},
    {"1.0 body past the limit: nothing was promised, nothing is said", "POST / HTTP/1.0\r\nContent-Length: 262145\r\n\r\n", Reply::Small, length, "", linger, noSkip, 0},
    {"1.0 keep-alive, chunked is no framing", "POST / HTTP/1.0\r\nConnection: keep-alive\r\nTransfer-Encoding: chunked\r\n\r\n", Reply::Small, length, "close", close, noSkip, 0},
    {"1.0 keep-alive, unknown coding", "POST / HTTP/1.0\r\nConnection: keep-alive\r\nTransfer-Encoding: gzip\r\n\r\n", Reply::Small, length, "close", close, noSkip, 0},
    // Expectations.
    {"100-continue without a body",  "GET / HTTP/1.1\r\nHost: a\r\nExpect: 100-continue\r\n\r\n", Reply::Small, length, "", open, noSkip, 0},
    {"100-continue with a body",     "POST / HTTP/1.1\r\nHost: a\r\nExpect: 100-continue\r\nContent-Length: 3\r\n\r\n", Reply::Small, length, "close", linger, noSkip, 0},
    {"100-continue with a chunked body", "POST / HTTP/1.1\r\nHost: a\r\nExpect: 100-continue\r\nTransfer-Encoding: chunked\r\n\r\n", Reply::Small, length, "close", linger, noSkip, 0},
    {"refused expectation",          "GET / HTTP/1.1\r\nHost: a\r\nExpect: x\r\n\r\n", Reply::Refusal, length, "", close, noSkip, 0},
    {"refused expectation, body waiting", "POST / HTTP/1.1\r\nHost: a\r\nExpect: x\r\nContent-Length: 3\r\n\r\n", Reply::Refusal, length, "", linger, noSkip, 0},
    {"refused expectation in 1.0",   "GET / HTTP/1.0\r\nExpect: x\r\n\r\n", Reply::Refusal, length, "", close, noSkip, 0},
    // OPTIONS "*" skips a smaller body.
    {"OPTIONS * body at its limit",  "OPTIONS * HTTP/1.1\r\nHost: a\r\nContent-Length: 4096\r\n\r\n", Reply::Empty, length, "", open, skipLength, 4096},
    {"OPTIONS * body past its limit", "OPTIONS * HTTP/1.1\r\nHost: a\r\nContent-Length: 4097\r\n\r\n", Reply::Empty, length, "close", linger, noSkip, 0},
    {"OPTIONS * chunked body",       "OPTIONS * HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n", Reply::Empty, length, "", open, skipChunked, 4096},
    {"OPTIONS * 1.0 keep-alive past its limit", "OPTIONS * HTTP/1.0\r\nConnection: keep-alive\r\nContent-Length: 4097\r\n\r\n", Reply::Empty, length, "close", linger, noSkip, 0},
    {"OPTIONS * in 1.0",             "OPTIONS * HTTP/1.0\r\n\r\n", Reply::Empty, length, "", close, noSkip, 0},
    // The handler's own "Connection" field: sent as it is, and its "close" is kept.
    {"handler keep-alive, client closes", "GET / HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n", Reply::OwnKeepAlive, length, "", close, noSkip, 0},
    {"handler keep-alive, 1.0 asked too", "GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", Reply::OwnKeepAlive, length, "", open, noSkip, 0},
};
// clang-format on

TEST(PlanReply, DecidesFramingConnectionFieldCloseAndBodySkipForEachSituation) {
    for (const PlanCase& c : planCases) {
        SCOPED_TRACE(c.name);
        // Starts at zero for each row, as each head is parsed from its beginning.
        std::size_t scanned = 0;
        const http::ParseResult parsed = http::parseRequest(c.head, scanned);
        // An ASSERT, because std::get below would throw if the parser had returned something else.
        // It ends the whole test, so later rows do not run.
        ASSERT_TRUE(std::holds_alternative<http::Request>(parsed));
        const http::ReplyPlan plan =
            http::planReply(std::get<http::Request>(parsed), makeReply(c.reply));
        EXPECT_EQ(plan.shape.frame, c.frame);
        EXPECT_EQ(plan.shape.connection, c.connection);
        // Traced at the limit: "Content-Length: 262144" keeps the connection open and skips 262144
        // bytes, while 262145 gives close and linger true, a skip of None and a limit of 0.
        EXPECT_EQ(plan.close, c.after != After::KeepOpen);
        // Closing does not imply lingering: a 5-byte body on a request that itself says
        // "Connection: close" expects a plain close.
        EXPECT_EQ(plan.linger, c.after == After::LingerClose);
        EXPECT_EQ(plan.skip, c.skip);
        EXPECT_EQ(plan.skipLimit, c.skipLimit);
    }
}

// Covers the two flags the larger table leaves out, http10 and isHead. Methods are case-sensitive
// in HTTP, so "head" must not be taken for HEAD.
TEST(PlanReply, StatusLineFollowsTheRequestAndHeadNeverCarriesABody) {
    // clang-format off
    const struct { const char* name; std::string_view head; bool http10, isHead; } cases[] = {
        {"GET 1.1",  "GET / HTTP/1.1\r\nHost: a\r\n\r\n",  false, false},
        {"HEAD 1.1", "HEAD / HTTP/1.1\r\nHost: a\r\n\r\n", false, true},
        {"GET 1.0",  "GET / HTTP/1.0\r\n\r\n",             true,  false},
        {"head is a method of its own", "head / HTTP/1.1\r\nHost: a\r\n\r\n", false, false},
    };
    // clang-format on
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::size_t scanned = 0;
        const http::ParseResult parsed = http::parseRequest(c.head, scanned);
        ASSERT_TRUE(std::holds_alternative<http::Request>(parsed));
        // The same small reply serves each row, so a difference between plans can come only from
        // the request.
        const http::ReplyPlan plan =
            http::planReply(std::get<http::Request>(parsed), makeReply(Reply::Small));
        EXPECT_EQ(plan.shape.http10, c.http10);
        EXPECT_EQ(plan.shape.isHead, c.isHead);
    }
}

} // namespace
