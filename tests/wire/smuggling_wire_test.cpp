// Request framing against hostile and ambiguous heads, over real sockets. Each request is
// followed on the same connection by a plain GET: either its body was framed exactly one way
// and the GET gets its own reply, or the first reply is the last thing sent before the close.
// A body read as a request would show up as an extra reply.
#include "http/router.hpp"
#include "support/wire.hpp"
#ifdef __linux__
#include "wire/own_sockets.hpp"
#endif

#include <chrono>
#include <gtest/gtest.h>
#include <string>
#include <string_view>

namespace {

using testing_support::maskDate;
using testing_support::RawClient;
using testing_support::TestServer;

// Fits behind any request because it has no body and, being HTTP/1.1, does not ask for a close. It
// is 33 bytes long, which matters in cases that declare a false length: a length of 40 wrongly
// honoured would swallow it whole, and its reply would go missing.
constexpr std::string_view second = "GET /second HTTP/1.1\r\nHost: a\r\n\r\n";

// clang-format off
constexpr std::string_view secondOk =
    "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nDate: <date>\r\nContent-Length: 7\r\n\r\n"
    "/second";
// No Connection field appears here, which in HTTP/1.1 means the connection persists. The replies
// are compared byte for byte, so an unexpected Connection: close fails a Served case even when the
// body is right. Only the date varies between runs, hence the `<date>` mark that maskDate leaves.
constexpr std::string_view firstOk =
    "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nDate: <date>\r\nContent-Length: 6\r\n\r\n"
    "/first";
// Status and body match firstOk; only the Connection field differs. The handler has answered
// normally, but the server will not look for another request on this connection.
constexpr std::string_view firstClosing =
    "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nDate: <date>\r\nContent-Length: 6\r\n"
    "Connection: close\r\n\r\n"
    "/first";
// An HTTP/1.0 client that asked for keep-alive is told when its request rules it out.
constexpr std::string_view firstClosing10 =
    "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\nDate: <date>\r\nContent-Length: 6\r\n"
    "Connection: close\r\n\r\n"
    "/first";
// Carries no Content-Length, so its body ends where the connection does. A case expecting it has
// to be Then::Closed, which reads up to the close instead of reading one delimited reply.
constexpr std::string_view badRequest =
    "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\n"
    "Connection: close\r\n\r\n"
    "400 Bad Request";
// The reason appears in both the status line and the body, which tells this refusal apart from the
// plain 400 that framing and request-line faults get.
constexpr std::string_view invalidName =
    "HTTP/1.1 400 Bad Request: invalid header name\r\nContent-Type: text/plain; charset=utf-8\r\n"
    "Connection: close\r\n\r\n"
    "400 Bad Request: invalid header name";
constexpr std::string_view invalidValue =
    "HTTP/1.1 400 Bad Request: invalid header value\r\nContent-Type: text/plain; charset=utf-8\r\n"
    "Connection: close\r\n\r\n"
    "400 Bad Request: invalid header value";
// Here the body text differs from the status phrase, unlike in the 400 replies. It is the answer
// to a Transfer-Encoding other than exactly one chunked coding in an HTTP/1.1 request.
constexpr std::string_view notImplemented =
    "HTTP/1.1 501 Not Implemented\r\nContent-Type: text/plain; charset=utf-8\r\n"
    "Connection: close\r\n\r\n"
    "Unsupported transfer encoding";
// Unlike the 400 and 501 replies, this one has a Date and an explicit zero length. The path is
// absent from it, so a reply written by the echo handler cannot pass for it.
constexpr std::string_view expectationFailed =
    "HTTP/1.1 417 Expectation Failed\r\nConnection: close\r\nDate: <date>\r\n"
    "Content-Length: 0\r\n\r\n";
// clang-format on

enum class Then {
    Served, // the connection stays usable: the GET that follows gets its own reply
    Closed, // `reply` is all the server sends before it closes
};

struct FramingCase {
    const char* name;
    // A view that owns nothing. Literals live for the whole program, but a composed request such
    // as `longExtension` needs a named string at namespace scope, defined above the table that
    // uses it. A temporary string here would leave the view dangling before the test runs.
    std::string_view sent; // a request for "/first", then `second` on the same connection
    std::string_view reply;
    Then then;
};

// Every request answers with its own path, so a reply shows which request it belongs to.
http::Router echoRouter() {
    http::Router router;
    // The one route "/" answers for /first, /second and, if it ever got through as a request,
    // /smuggled. A smuggled request would therefore yield a visible 200 with its own path.
    router.handle("/",
                  [](http::ReplyWriter& w, const http::Request& request, http::HandlerBuffers&) {
                      w.setField("Content-Type", "text/plain");
                      // The handler echoes the path and never touches the request body. Getting
                      // past the body to the next request is thus left to the server, which is the
                      // behaviour these tests probe.
                      w.write(request.path);
                  });
    return router;
}

// GoogleTest builds a new fixture for each TEST_F, so each test has its own server. The cases
// within one test share that server but each opens its own connection.
class SmugglingWire : public ::testing::Test {
  protected:
    // Sends the case and the GET in one call, so bytes past the first request may already be in
    // the server's hands when it decides where the body ends. The checks are EXPECTs, so one
    // failing case does not stop the rest of its table.
    void expectFramedOneWay(const FramingCase& c) {
        // All cases fail at the same few lines below, so the trace is what names the case in the
        // output.
        SCOPED_TRACE(c.name);
        RawClient client(server.port());
        client.send(std::string(c.sent) + std::string(second));
        // Two delimited reads, in request order. If body bytes were taken for a request, their
        // reply would come second and differ from secondOk: /smuggled, or a 400, in place of
        // /second.
        if (c.then == Then::Served) {
            EXPECT_EQ(maskDate(client.readReply()), c.reply);
            EXPECT_EQ(maskDate(client.readReply()), secondOk);
            return;
        }
        // Compares everything received up to the close, so a further reply after the expected one
        // makes the strings differ.
        EXPECT_EQ(maskDate(client.readUntilClose()), c.reply);
        // Matching bytes do not prove the close: a server could announce Connection: close and
        // still keep the socket open.
        EXPECT_TRUE(client.closed()) << "the connection was left open";
    }

    // Must stay declared before `server`: members are initialised in declaration order, and the
    // server is built from this router. Destruction runs the other way, so the server goes first.
    const http::Router router = echoRouter();
    TestServer server{router};
};

// clang-format off
const FramingCase bothLengthsCases[] = {
    {"length before chunked",
     "POST /first HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n"
     "0\r\n\r\n",
     firstClosing, Then::Closed},
    {"chunked before length",
     "POST /first HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\n"
     "0\r\n\r\n",
     firstClosing, Then::Closed},
    {"a request hidden past the last chunk, inside the length",
     "POST /first HTTP/1.1\r\nHost: a\r\nContent-Length: 40\r\nTransfer-Encoding: chunked\r\n\r\n"
     "0\r\n\r\nGET /smuggled HTTP/1.1\r\nHost: a\r\n\r\n",
     firstClosing, Then::Closed},
    {"length zero beside chunked",
     "POST /first HTTP/1.1\r\nHost: a\r\nContent-Length: 0\r\nTransfer-Encoding: chunked\r\n\r\n"
     "5\r\nabcde\r\n0\r\n\r\n",
     firstClosing, Then::Closed},
};
// clang-format on

TEST_F(SmugglingWire, FramesContentLengthBesideChunkedAsChunkedThenCloses) {
    // In the first two cases both readings agree, as "0\r\n\r\n" is exactly the 5 bytes declared,
    // yet the close is still expected. In the third, chunked framing ends after 5 bytes while the
    // length of 40 also covers the 35-byte hidden GET, which must get no reply. In the fourth, a
    // length of 0 would leave "5\r\nabcde" to be read as a request.
    for (const FramingCase& c : bothLengthsCases)
        expectFramedOneWay(c);
}

// clang-format off
const FramingCase lengthCases[] = {
    {"two differing fields",
     "POST /first HTTP/1.1\r\nHost: a\r\nContent-Length: 3\r\nContent-Length: 5\r\n\r\nabcde",
     badRequest, Then::Closed},
    {"differing values in one list",
     "POST /first HTTP/1.1\r\nHost: a\r\nContent-Length: 3, 5\r\n\r\nabcde",
     badRequest, Then::Closed},
    {"equal values in one list",
     "POST /first HTTP/1.1\r\nHost: a\r\nContent-Length: 1,1\r\n\r\na",
     badRequest, Then::Closed},
    {"plus sign",
     "POST /first HTTP/1.1\r\nHost: a\r\nContent-Length: +5\r\n\r\nabcde",
     badRequest, Then::Closed},
    {"negative",
     "POST /first HTTP/1.1\r\nHost: a\r\nContent-Length: -1\r\n\r\n",
     badRequest, Then::Closed},
    {"hexadecimal",
     "POST /first HTTP/1.1\r\nHost: a\r\nContent-Length: 0x5\r\n\r\nabcde",
     badRequest, Then::Closed},
    {"blank between digits",
     "POST /first HTTP/1.1\r\nHost: a\r\nContent-Length: 1 1\r\n\r\n",
     badRequest, Then::Closed},
    {"empty",
     "POST /first HTTP/1.1\r\nHost: a\r\nContent-Length: \r\n\r\n",
     badRequest, Then::Closed},
    {"twenty digits",
     "POST /first HTTP/1.1\r\nHost: a\r\nContent-Length: 99999999999999999999\r\n\r\n",
     badRequest, Then::Closed},
    {"one past the largest signed 64-bit count",
     "POST /first HTTP/1.1\r\nHost: a\r\nContent-Length: 9223372036854775808\r\n\r\n",
     badRequest, Then::Closed},
    {"the largest signed 64-bit count is valid but too long to skip",
     "POST /first HTTP/1.1\r\nHost: a\r\nContent-Length: 9223372036854775807\r\n\r\n",
     firstClosing, Then::Closed},
    {"two equal fields",
     "POST /first HTTP/1.1\r\nHost: a\r\nContent-Length: 3\r\nContent-Length: 3\r\n\r\nabc",
     firstOk, Then::Served},
    {"leading zeros",
     "POST /first HTTP/1.1\r\nHost: a\r\nContent-Length: 003\r\n\r\nabc",
     firstOk, Then::Served},
    {"a body on GET is skipped too",
     "GET /first HTTP/1.1\r\nHost: a\r\nContent-Length: 3\r\n\r\nabc",
     firstOk, Then::Served},
    {"a request inside the length is only body",
     "POST /first HTTP/1.1\r\nHost: a\r\nContent-Length: 39\r\n\r\n"
     "GET /smuggled HTTP/1.1\r\nHost: a\r\n\r\n\r\n\r\n",
     firstOk, Then::Served},
    {"HTTP/1.0 keep-alive with a body",
     "POST /first HTTP/1.0\r\nConnection: keep-alive\r\nContent-Length: 3\r\n\r\nabc",
     "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\nDate: <date>\r\nContent-Length: 6\r\n"
     "Connection: keep-alive\r\n\r\n/first",
     Then::Served},
};
// clang-format on

TEST_F(SmugglingWire, AcceptsOnlyOneUnsignedDecimalContentLength) {
    // Two equal fields pass, but the list "1,1" is refused although its values agree. Leading
    // zeros are harmless: 003 frames "abc". The bound is 2^63-1: that value parses, so the handler
    // answers and the connection closes, while one more is a 400. In the hidden-request case 39 is
    // the 35-byte GET plus two extra CRLFs, so the body ends exactly where `second` begins. The
    // HTTP/1.0 reply has to say keep-alive, since 1.0 closes by default.
    for (const FramingCase& c : lengthCases)
        expectFramedOneWay(c);
}

// clang-format off
const FramingCase codingCases[] = {
    {"extra blank before",
     "POST /first HTTP/1.1\r\nHost: a\r\nTransfer-Encoding:  chunked\r\n\r\n0\r\n\r\n",
     firstOk, Then::Served},
    {"blank after",
     "POST /first HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked \r\n\r\n0\r\n\r\n",
     firstOk, Then::Served},
    {"tab before",
     "POST /first HTTP/1.1\r\nHost: a\r\nTransfer-Encoding:\tchunked\r\n\r\n0\r\n\r\n",
     firstOk, Then::Served},
    {"capitalised",
     "POST /first HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: Chunked\r\n\r\n0\r\n\r\n",
     firstOk, Then::Served},
    {"upper case",
     "POST /first HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: CHUNKED\r\n\r\n0\r\n\r\n",
     firstOk, Then::Served},
    {"field name in odd case",
     "POST /first HTTP/1.1\r\nHost: a\r\ntRANSFER-eNCODING: chunked\r\n\r\n0\r\n\r\n",
     firstOk, Then::Served},
    {"chunked twice in one list",
     "POST /first HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked, chunked\r\n\r\n0\r\n\r\n",
     notImplemented, Then::Closed},
    {"another coding first",
     "POST /first HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n",
     notImplemented, Then::Closed},
    {"empty list member",
     "POST /first HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked,\r\n\r\n0\r\n\r\n",
     notImplemented, Then::Closed},
    {"look-alike name",
     "POST /first HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: x-chunked\r\n\r\n0\r\n\r\n",
     notImplemented, Then::Closed},
    {"identity beside a length",
     "POST /first HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: identity\r\nContent-Length: 3\r\n\r\n"
     "abc",
     notImplemented, Then::Closed},
    {"two fields, both chunked",
     "POST /first HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n"
     "Transfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
     notImplemented, Then::Closed},
    {"two fields, identity then chunked",
     "POST /first HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: identity\r\n"
     "Transfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
     notImplemented, Then::Closed},
    // The control byte makes the value invalid too; the coding is judged first, as a framing
    // fault, and both replies close the connection.
    {"vertical tab after",
     "POST /first HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\x0b\r\n\r\n0\r\n\r\n",
     notImplemented, Then::Closed},
    {"vertical tab in a field that does not frame",
     "POST /first HTTP/1.1\r\nHost: a\r\nX-Pad: chunked\x0b\r\nContent-Length: 0\r\n\r\n",
     invalidValue, Then::Closed},
    {"blank before the colon",
     "POST /first HTTP/1.1\r\nHost: a\r\nTransfer-Encoding : chunked\r\nContent-Length: 5\r\n\r\n"
     "abcde",
     invalidName, Then::Closed},
    {"folded onto a continuation line",
     "POST /first HTTP/1.1\r\nHost: a\r\nTransfer-Encoding:\r\n chunked\r\n\r\n0\r\n\r\n",
     badRequest, Then::Closed},
    {"continuation line after another field",
     "POST /first HTTP/1.1\r\nHost: a\r\nX-Pad: a\r\n\tTransfer-Encoding: chunked\r\n"
     "Content-Length: 0\r\n\r\n",
     badRequest, Then::Closed},
    {"continuation line right after the request line",
     "POST /first HTTP/1.1\r\n Transfer-Encoding: chunked\r\nHost: a\r\n\r\n0\r\n\r\n",
     badRequest, Then::Closed},
};
// clang-format on

TEST_F(SmugglingWire, AcceptsOneChunkedCodingHoweverItIsSpelledAndRefusesTheRest) {
    // Spaces and tabs around the value are dropped and case is ignored, but what remains must be
    // the single word chunked. A second field is refused even when both say chunked.
    // "Transfer-Encoding :" fails as a name, so the Content-Length: 5 beside it is not used to
    // frame the body. Continuation lines are refused with a plain 400 instead of being joined to
    // the field above, wherever in the head they stand.
    for (const FramingCase& c : codingCases)
        expectFramedOneWay(c);
}

// clang-format off
const FramingCase http10Cases[] = {
    {"chunked, asked to keep alive",
     "POST /first HTTP/1.0\r\nConnection: keep-alive\r\nTransfer-Encoding: chunked\r\n\r\n"
     "0\r\n\r\n",
     firstClosing10, Then::Closed},
    {"chunked beside a length: the length frames the body",
     "POST /first HTTP/1.0\r\nConnection: keep-alive\r\nTransfer-Encoding: chunked\r\n"
     "Content-Length: 5\r\n\r\n0\r\n\r\n",
     firstClosing10, Then::Closed},
    {"an unknown coding is no fault in 1.0",
     "POST /first HTTP/1.0\r\nConnection: keep-alive\r\nTransfer-Encoding: gzip\r\n\r\n",
     firstClosing10, Then::Closed},
};
// clang-format on

TEST_F(SmugglingWire, IgnoresTransferEncodingInHttp10ButClosesAfterTheReply) {
    // gzip, which gets a 501 in HTTP/1.1, gets a normal 200 here. In the second case the length of
    // 5 covers "0\r\n\r\n" exactly, so the body's end is known and the close comes from the
    // field's mere presence. In the first there is no length, and on a connection kept open the
    // chunk bytes would be read as the next request.
    for (const FramingCase& c : http10Cases)
        expectFramedOneWay(c);
}

// Extensions are skipped unread, but only up to a bound.
const std::string longExtension =
    "POST /first HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n5;a=" +
    std::string(5000, 'a') + "\r\nabcde\r\n0\r\n\r\n";

// clang-format off
const FramingCase chunkCases[] = {
    // Broken framing closes the connection after the reply wherever the body breaks; the chunked
    // skipper's own tests hold every fault.
    {"size with a letter past f",
     "POST /first HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\ng\r\n\r\n",
     firstClosing, Then::Closed},
    {"extension line longer than 4096 bytes", longExtension, firstClosing, Then::Closed},
    {"data longer than its size",
     "POST /first HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabcde\r\n"
     "0\r\n\r\n",
     firstClosing, Then::Closed},
    {"bare LF ends the body",
     "POST /first HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n0\n\n",
     firstClosing, Then::Closed},
    {"extension",
     "POST /first HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n5;a=b\r\nabcde\r\n"
     "0;c\r\n\r\n",
     firstOk, Then::Served},
    {"blanks before an extension",
     "POST /first HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n5 ;a\r\nabcde\r\n"
     "0\r\n\r\n",
     firstOk, Then::Served},
    {"sixteen hex digits",
     "POST /first HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n0000000000000005\r\n"
     "abcde\r\n0\r\n\r\n",
     firstOk, Then::Served},
    {"upper-case hex digits",
     "POST /first HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\nA\r\n0123456789\r\n"
     "0\r\n\r\n",
     firstOk, Then::Served},
    {"trailer fields",
     "POST /first HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n"
     "Content-Length: 40\r\nX-Pad: a\r\n\r\n",
     firstOk, Then::Served},
    {"a request inside chunk data",
     "POST /first HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n23\r\n"
     "GET /smuggled HTTP/1.1\r\nHost: a\r\n\r\n\r\n0\r\n\r\n",
     firstOk, Then::Served},
    // An expectation decides whether a body follows at all.
    {"Expect 100-continue: the body may or may not follow",
     "POST /first HTTP/1.1\r\nHost: a\r\nExpect: 100-continue\r\nTransfer-Encoding: chunked\r\n\r\n"
     "0\r\n\r\n",
     firstClosing, Then::Closed},
    {"an expectation that cannot be met",
     "POST /first HTTP/1.1\r\nHost: a\r\nExpect: 200-ok\r\nTransfer-Encoding: chunked\r\n\r\n"
     "0\r\n\r\n",
     expectationFailed, Then::Closed},
};
// clang-format on

TEST_F(SmugglingWire, FramesChunkedBodiesStrictlyAndClosesWhenTheyAreBroken) {
    // A broken body changes only the Connection field; the status stays 200. With size 3 and data
    // "abcde", "de" stands where the CRLF is due. Sizes are hexadecimal: A is the ten digits, and
    // 23 is 35, the exact length of the hidden GET. The trailer's Content-Length: 40 must have no
    // effect, or it would swallow `second`. With Expect: 100-continue the final reply comes first,
    // with no interim 100 before it.
    for (const FramingCase& c : chunkCases)
        expectFramedOneWay(c);
}

// clang-format off
const FramingCase lineEndCases[] = {
    {"bare CR inside the target",
     "GET /fi\rrst HTTP/1.1\r\nHost: a\r\n\r\n",
     badRequest, Then::Closed},
    {"bare CR before the request line's end",
     "GET /first HTTP/1.1\r\rHost: a\r\n\r\n",
     badRequest, Then::Closed},
    {"bare CR inside a field value, hiding a length",
     "POST /first HTTP/1.1\r\nHost: a\r\nX-Pad: a\rContent-Length: 40\r\n\r\n",
     invalidValue, Then::Closed},
    {"bare CR inside a field name",
     "POST /first HTTP/1.1\r\nHost: a\r\nX\r-Pad: a\r\nContent-Length: 0\r\n\r\n",
     invalidName, Then::Closed},
    {"bare CR after a length",
     "POST /first HTTP/1.1\r\nHost: a\r\nContent-Length: 3\r\r\n\r\nabc",
     badRequest, Then::Closed},
    {"a blank line before the request line",
     "\r\nGET /first HTTP/1.1\r\nHost: a\r\n\r\n",
     badRequest, Then::Closed},
    {"LF-only head",
     "GET /first HTTP/1.1\nHost: a\n\n",
     firstOk, Then::Served},
    {"LF-only head with a body",
     "POST /first HTTP/1.1\nHost: a\nContent-Length: 3\n\nabc",
     firstOk, Then::Served},
    {"CRLF and LF mixed",
     "POST /first HTTP/1.1\r\nHost: a\nContent-Length: 3\r\n\nabc",
     firstOk, Then::Served},
};
// clang-format on

TEST_F(SmugglingWire, RefusesBareCarriageReturnsAndAcceptsLineFeedOnlyHeads) {
    // The reply depends on where the CR stands: plain 400 in the request line or in a length,
    // otherwise the invalid name or invalid value reply. Were a lone CR taken as a line end,
    // "X-Pad: a\rContent-Length: 40" would gain a length that swallows the GET. A lone LF does end
    // a head line, even mixed with CRLF, whereas in a chunked body "0\n\n" counts as broken
    // framing.
    for (const FramingCase& c : lineEndCases)
        expectFramedOneWay(c);
}

#ifdef __linux__ // the wait for the server to read reads its socket back through /proc
// Whether a chunked body ends well decides whether its reply closes the connection, so the reply
// must wait for the body's end: the reply that arrives carries what the body's end decided, and
// a reply sent before it would not. The rest of the body is sent only once the server has read
// the head and the first bytes out of its socket.
TEST_F(SmugglingWire, HoldsTheReplyToAChunkedRequestUntilItsBodyHasEnded) {
    // Stops two bytes into a five-byte chunk, so the head is complete and the handler could
    // answer, but whether the body ends well is still open.
    const std::string start =
        "POST /first HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nab";
    const struct {
        const char* name;
        // Each begins with "cde", which fills the open chunk. "XX" then stands where its CRLF is
        // due. In the last case 40000 is hexadecimal for 262144, the same as the count of x bytes,
        // so the framing is correct and only the body's size can cause the close.
        std::string rest; // sent once the server has read `start`
        std::string_view reply;
        Then then;
    } cases[] = {
        {"body ends well", "cde\r\n0\r\n\r\n", firstOk, Then::Served},
        {"body breaks its framing", "cdeXX\r\n0\r\n\r\n", firstClosing, Then::Closed},
        {"body runs past the limit",
         "cde\r\n40000\r\n" + std::string(0x40000, 'x') + "\r\n0\r\n\r\n", firstClosing,
         Then::Closed},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Lives for one pass of the loop, so its end of the connection is gone before the next
        // pass. The lookup below is given just the port and could not tell two clients apart.
        RawClient client(server.port());
        client.send(start);
        const int serverEnd = testing_support::serverEndOfOnlyClient(server.port());
        // An ASSERT, because the wait below is meaningless without a valid descriptor; it leaves
        // the whole test, skipping the remaining cases.
        ASSERT_GE(serverEnd, 0);
        // `start` is all that has been sent on this connection, so its size is the full count to
        // wait for. Without the wait both sends could arrive in one read, and a server that
        // replies too early could still pass because the body's end would already be there.
        ASSERT_TRUE(testing_support::awaitServerRead(serverEnd, start.size()));
        // The shared helper cannot serve here, as it sends the whole request in one call; the
        // checks below repeat its two outcomes.
        client.send(c.rest + std::string(second));
        if (c.then == Then::Served) {
            EXPECT_EQ(maskDate(client.readReply()), c.reply);
            EXPECT_EQ(maskDate(client.readReply()), secondOk);
        } else {
            EXPECT_EQ(maskDate(client.readUntilClose()), c.reply);
            EXPECT_TRUE(client.closed());
        }
    }
}
#endif

} // namespace
