// The server over real loopback sockets: raw request bytes in, whole reply bytes compared, with
// only the "Date" value masked. Every case that expects the connection to persist proves it by
// getting the right answer to a follow-up request on the same connection.
#include "http/reply.hpp"
#include "http/request_parser.hpp"
#include "http/router.hpp"
#include "support/wire.hpp"

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <charconv>
#include <gtest/gtest.h>
#include <string>
#include <string_view>
#include <vector>

namespace {

using testing_support::maskDate;
using testing_support::RawClient;
using testing_support::TestServer;

// Bytes that show it if any of them is lost, doubled or reordered.
std::string pattern(std::size_t n) {
    std::string bytes(n, '\0');
    // Byte i is 'a' + i % 26, so byte 25 is "z" and byte 26 is "a" again. Because 4096 % 26 is 14,
    // byte 4096 is "o" and not "a": data shifted by a whole block of that size still compares
    // unequal.
    for (std::size_t i = 0; i < n; ++i)
        bytes[i] = static_cast<char>('a' + i % 26);
    return bytes;
}

// "/echo-method" answers with the method; "/body/<n>" with n pattern bytes, setting its fields
// out of name order; anything else gets the program's own 404.
void handle(http::ReplyWriter& w, const http::Request& request, http::HandlerBuffers&) {
    // Echoing the method lets a reply show which request it answers. The handler does not touch
    // the request's body, so whatever a client sent there is left for the server to skip or to
    // give up on.
    if (request.path == "/echo-method") {
        w.write(request.method);
        return;
    }
    constexpr std::string_view bodyPrefix = "/body/";
    if (request.path.starts_with(bodyPrefix)) {
        const std::string_view digits = request.path.substr(bodyPrefix.size());
        // The result of from_chars is not looked at: digits that do not parse leave n at 0, and
        // the reply then has an empty body. "/body/3000" gives n = 3000 and "X-Size: 3000".
        std::size_t n = 0;
        std::from_chars(digits.data(), digits.data() + digits.size(), n);
        // X-Size is set first, yet the expected replies list Content-Type ahead of it, so the
        // whole-byte comparison also pins the order in which the server writes a handler's fields.
        w.setField("X-Size", digits);
        w.setField("Content-Type", "application/octet-stream");
        w.write(pattern(n));
        return;
    }
    // The body is the 20 characters of the message and a newline, which is where the 21 in the
    // expected Content-Length of every 404 here comes from.
    http::errorReply(w, "short code not found", 404);
}

const http::Router& testRouter() {
    // A function-local static is built on the first call and lives until the process ends, so the
    // reference handed out stays valid for each TestServer, whichever test makes it. The single
    // route "/" takes every path, and handle() tells them apart.
    static const http::Router router = [] {
        http::Router r;
        r.handle("/", handle);
        return r;
    }();
    return router;
}

// No other request here uses DELETE, so a reply with that body can only belong to the follow-up. A
// late or repeated reply to the case before it would carry some other text.
const std::string followUp = "DELETE /echo-method HTTP/1.1\r\nHost: a\r\n\r\n";
const std::string followUpReply =
    "HTTP/1.1 200 OK\r\nDate: <date>\r\nContent-Length: 6\r\n\r\nDELETE";

// Replies are compared as whole strings, so the order of the fields counts as much as their
// values. This one has no Connection field: an HTTP/1.1 connection that persists is not announced.
const std::string notFound11 =
    "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain; charset=utf-8\r\n"
    "X-Content-Type-Options: nosniff\r\nDate: <date>\r\nContent-Length: 21\r\n\r\n"
    "short code not found\n";
// The reply to a POST whose connection ends after it, with Connection as the last field. Where the
// body is skipped in full the same reply comes without that field.
const std::string postClose = "HTTP/1.1 200 OK\r\nDate: <date>\r\nContent-Length: 4\r\n"
                              "Connection: close\r\n\r\nPOST";
const std::string optionsOK = "HTTP/1.1 200 OK\r\nDate: <date>\r\nContent-Length: 0\r\n\r\n";
const std::string optionsClose = "HTTP/1.1 200 OK\r\nDate: <date>\r\nContent-Length: 0\r\n"
                                 "Connection: close\r\n\r\n";
// Here and in the 417 below, Connection stands ahead of Date, whereas in postClose and
// optionsClose it follows Content-Length. The two positions are not interchangeable in a byte
// comparison.
const std::string asteriskRefused =
    "HTTP/1.1 400 Bad Request\r\nConnection: close\r\nDate: <date>\r\nContent-Length: 0\r\n\r\n";
const std::string expectationFailed = "HTTP/1.1 417 Expectation Failed\r\nConnection: close\r\n"
                                      "Date: <date>\r\nContent-Length: 0\r\n\r\n";

// The replies the server writes itself to requests it cannot parse: no Date, no length.
const std::string faultTail =
    "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n";
// This and the strings after it are built from faultTail at program start. Strings at namespace
// scope in one source file are initialized from top to bottom, so faultTail has to stay above
// them. With no length in the reply, only the close marks where the body ends.
const std::string plainBadRequest = "HTTP/1.1 400 Bad Request" + faultTail + "400 Bad Request";
const std::string headTooLarge = "HTTP/1.1 431 Request Header Fields Too Large" + faultTail +
                                 "431 Request Header Fields Too Large";
// Unlike the other fault replies, the body does not repeat the status code and reason.
const std::string unsupportedCoding =
    "HTTP/1.1 501 Not Implemented" + faultTail + "Unsupported transfer encoding";
// The detail after the colon appears twice, in the status line and again in the body, as it does
// for the Host and header faults below.
const std::string unsupportedVersion =
    "HTTP/1.1 505 HTTP Version Not Supported: unsupported protocol version" + faultTail +
    "505 HTTP Version Not Supported: unsupported protocol version";
const std::string missingHost = "HTTP/1.1 400 Bad Request: missing required Host header" +
                                faultTail + "400 Bad Request: missing required Host header";
const std::string malformedHost = "HTTP/1.1 400 Bad Request: malformed Host header" + faultTail +
                                  "400 Bad Request: malformed Host header";
const std::string invalidName = "HTTP/1.1 400 Bad Request: invalid header name" + faultTail +
                                "400 Bad Request: invalid header name";
const std::string invalidValue = "HTTP/1.1 400 Bad Request: invalid header value" + faultTail +
                                 "400 Bad Request: invalid header value";

// A chunked body of `total` decoded bytes in chunks of at most `chunk`, with its last chunk.
std::string chunked(std::size_t total, std::size_t chunk) {
    std::string body;
    const std::string data = pattern(total);
    // `chunk` must be above 0, or `at` would never advance. chunked(4097, 1000) yields four chunks
    // of 1000 bytes, each headed "3e8", and then one of 97, headed "61".
    for (std::size_t at = 0; at < total; at += chunk) {
        const std::size_t n = std::min(chunk, total - at);
        // A 64-bit size takes at most 16 hexadecimal digits, so to_chars cannot run out of room
        // and its error code needs no check. It writes lower-case digits with no prefix and no
        // terminating zero, hence the append up to the returned pointer.
        char size[20];
        body.append(size, std::to_chars(size, size + sizeof size, n, 16).ptr);
        body += "\r\n" + data.substr(at, n) + "\r\n";
    }
    // The zero-size chunk ends the data and the empty line after it ends an empty trailer section.
    // Without both, the server would still be waiting for more of this body.
    return body + "0\r\n\r\n";
}

// A request whose line and fields take exactly `total` bytes, blank line included.
std::string headOfSize(std::size_t total) {
    // `start` is 33 bytes and the two line ends that close the head are 4, so a total of 100 takes
    // 63 fill bytes. A total below 37 would wrap the unsigned subtraction and ask for an enormous
    // string.
    const std::string start = "GET / HTTP/1.1\r\nHost: a\r\nX-Fill: ";
    return start + std::string(total - start.size() - 4, 'f') + "\r\n\r\n";
}

// One request with the exact reply it must get. `persists` picks which of the two checks in
// expectExchanges() runs. `headRequest` matters only when it is true: a closing HEAD case leaves
// it unset, since everything up to the close is compared and a stray body would show.
struct Exchange {
    const char* name;
    std::string request;
    std::string reply; // "Date" masked
    bool persists;
    bool headRequest = false; // the reply has no body whatever its fields say
};

// GoogleTest builds a new fixture for each TEST_F, so each test has its own server, while the
// cases within one test share that server and differ only in their connections.
class ServerWire : public ::testing::Test {
  protected:
    // One request on a fresh connection. A persisting connection must then answer the follow-up
    // in step; a closing one must deliver exactly the reply and then be closed by the server.
    void expectExchanges(const std::vector<Exchange>& cases) const {
        for (const Exchange& c : cases) {
            SCOPED_TRACE(c.name);
            RawClient client(server.port());
            client.send(c.request);
            if (!c.persists) {
                // Reading to the close, and not just to the end of one reply, makes extra bytes
                // after the expected ones fail the comparison too.
                EXPECT_EQ(maskDate(client.readUntilClose()), c.reply);
                EXPECT_TRUE(client.closed());
                continue;
            }
            // The reader has to be told about HEAD, because such a reply may say "Content-Length:
            // 4" with no body behind it. Waiting for those bytes would swallow the start of the
            // next reply.
            EXPECT_EQ(maskDate(client.readReply(c.headRequest)), c.reply);
            // The follow-up goes out only after the first reply has been read. If the server had
            // left part of the first request's body unread on the connection, those bytes would be
            // taken for the start of this request and the answer would differ.
            client.send(followUp);
            EXPECT_EQ(maskDate(client.readReply()), followUpReply);
        }
    }

    TestServer server{testRouter()};
};

// The parser's own tests hold every fault; here one request per fault kind shows that its reply
// goes out byte for byte and the connection is closed.
TEST_F(ServerWire, AnswersUnparsableRequestsItselfAndCloses) {
    // clang-format off
    expectExchanges({
        {"unsupported transfer coding", "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip\r\n\r\n",
         unsupportedCoding, false},
        {"unsupported version", "GET / HTTP/2.0\r\nHost: a\r\n\r\n", unsupportedVersion, false},
        {"missing Host", "GET / HTTP/1.1\r\n\r\n", missingHost, false},
        {"malformed Host", "GET / HTTP/1.1\r\nHost: a/b\r\n\r\n", malformedHost, false},
        {"invalid field name", "GET / HTTP/1.1\r\nHost: a\r\nBad Name: x\r\n\r\n", invalidName, false},
        {"invalid field value", "GET / HTTP/1.1\r\nHost: a\r\nX-A: a\x01" "b\r\n\r\n", invalidValue, false},
        // With body bytes behind the head, unread when the server closes.
        {"malformed request",
         "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab",
         plainBadRequest, false},
    });
    // clang-format on
}

// Only the exact preface is taken as a request for "*": a PRI request with fields is an HTTP/2.0
// request like any other, and that version is not spoken here.
TEST_F(ServerWire, PRIRequestWithFieldsIsNotTheHTTP2Preface) {
    // The 505 comes from the fault replies, without Date or length. The bare preface, tested with
    // the "*" requests below, gets a 400 with both.
    expectExchanges({
        {"PRI * HTTP/2.0 with a field", "PRI * HTTP/2.0\r\nHost: a\r\n\r\n", unsupportedVersion,
         false},
    });
}

TEST_F(ServerWire, HeadIsReadUpToItsLimitAndNoFurther) {
    // The limit covers the request line, the fields and the blank line together, which is what
    // headOfSize() counts. At the limit the request reaches the handler and gets its 404 for "/";
    // a single byte more gets the 431 and the close.
    expectExchanges({
        {"head exactly at the limit", headOfSize(http::maxHeadBytes), notFound11, true},
        {"head one byte over", headOfSize(http::maxHeadBytes + 1), headTooLarge, false},
    });
}

// A stream that ends before its first byte is no request and gets no reply at all. Once a request
// has begun, an end before the blank line makes it a malformed one, even if each line so far is
// complete.
TEST_F(ServerWire, ClientThatStopsSendingGetsOnlyWhatItsBytesEarned) {
    const struct {
        const char* name;
        std::string_view sent; // before the client half-closes
        std::string reply;
    } cases[] = {
        {"nothing sent", "", ""},
        {"request line cut short", "GET / HT", plainBadRequest},
        {"head cut short", "GET / HTTP/1.1\r\nHost: a\r\n", plainBadRequest},
        {"whole request sent", "GET /missing HTTP/1.1\r\nHost: a\r\n\r\n", notFound11},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RawClient client(server.port());
        client.send(c.sent);
        // Only the client's sending side is shut, so the reply can still arrive. For the whole
        // request it is the ordinary one without "Connection: close": the connection ends because
        // the client has nothing more to send, not because the server announced it.
        client.shutdownSend();
        EXPECT_EQ(maskDate(client.readUntilClose()), c.reply);
        EXPECT_TRUE(client.closed());
    }
}

// A waiting connection must notice the end of the stream that arrives together with its next
// request, although no further readiness event follows it: whether the request fits the small
// buffer an idle connection reads into or runs on past it.
TEST_F(ServerWire, AKeptConnectionAnswersARequestThatArrivesWithTheEnd) {
    // The two requests are 34 and 348 bytes long, and these sizes are what the trace prints to
    // tell the rounds apart.
    const std::string shortRequest = "GET /missing HTTP/1.1\r\nHost: a\r\n\r\n";
    const std::string longRequest =
        "GET /missing HTTP/1.1\r\nHost: a\r\nUser-Agent: " + std::string(300, 'u') + "\r\n\r\n";
    for (const std::string& request : {shortRequest, longRequest}) {
        SCOPED_TRACE(request.size());
        RawClient client(server.port());
        // The first exchange brings the connection into the waiting state that this test is about.
        // Sending the request with the end straight away would exercise a new connection instead.
        client.send(request);
        EXPECT_EQ(maskDate(client.readReply()), notFound11);
        client.sendWithEnd(request);
        EXPECT_EQ(maskDate(client.readUntilClose()), notFound11);
        EXPECT_TRUE(client.closed());
    }
}

// An expectation other than 100-continue gets an empty 417 and a close, body or not. The two
// 100-continue cases do reach the handler, as the method in their replies shows. For "OPTIONS *"
// the limit is 4096 decoded body bytes: chunked(4096, 1000) is 4135 bytes on the wire and the
// connection still persists, while 4097 decoded bytes end it. A refused "GET *" closes in
// HTTP/1.1, but in HTTP/1.0 with keep-alive the connection stays.
TEST_F(ServerWire, AnswersExpectAndAsteriskRequestsWithoutTheHandler) {
    // clang-format off
    expectExchanges({
        {"Expect other than 100-continue", "GET /echo-method HTTP/1.1\r\nHost: a\r\nExpect: x\r\n\r\n",
         expectationFailed, false},
        {"Expect refused with a body waiting",
         "POST /echo-method HTTP/1.1\r\nHost: a\r\nExpect: x\r\nContent-Length: 3\r\n\r\nabc",
         expectationFailed, false},
        {"Expect refused in HTTP/1.0", "GET /echo-method HTTP/1.0\r\nExpect: x\r\n\r\n",
         "HTTP/1.0 417 Expectation Failed\r\nConnection: close\r\nDate: <date>\r\n"
         "Content-Length: 0\r\n\r\n", false},
        {"100-continue without a body",
         "GET /echo-method HTTP/1.1\r\nHost: a\r\nExpect: 100-continue\r\n\r\n",
         "HTTP/1.1 200 OK\r\nDate: <date>\r\nContent-Length: 3\r\n\r\nGET", true},
        // No "100 Continue" is ever sent, so whether the body follows is unknown.
        {"100-continue with an unread body",
         "POST /echo-method HTTP/1.1\r\nHost: a\r\nExpect: 100-continue\r\nContent-Length: 3\r\n\r\nabc",
         postClose, false},
        {"HTTP/2 preface", "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n", asteriskRefused, false},
        {"OPTIONS *", "OPTIONS * HTTP/1.1\r\nHost: a\r\n\r\n", optionsOK, true},
        {"OPTIONS * with 4096 body bytes",
         "OPTIONS * HTTP/1.1\r\nHost: a\r\nContent-Length: 4096\r\n\r\n" + pattern(4096), optionsOK, true},
        {"OPTIONS * with 4097 body bytes",
         "OPTIONS * HTTP/1.1\r\nHost: a\r\nContent-Length: 4097\r\n\r\n" + pattern(4097), optionsClose, false},
        {"OPTIONS * with 4096 chunked bytes",
         "OPTIONS * HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n" + chunked(4096, 1000),
         optionsOK, true},
        {"OPTIONS * with 4097 chunked bytes",
         "OPTIONS * HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n" + chunked(4097, 1000),
         optionsClose, false},
        {"OPTIONS * body over its limit, HTTP/1.0 keep-alive",
         "OPTIONS * HTTP/1.0\r\nConnection: keep-alive\r\nContent-Length: 4097\r\n\r\n" + pattern(4097),
         "HTTP/1.0 200 OK\r\nDate: <date>\r\nContent-Length: 0\r\nConnection: close\r\n\r\n", false},
        {"OPTIONS * in HTTP/1.0", "OPTIONS * HTTP/1.0\r\n\r\n",
         "HTTP/1.0 200 OK\r\nDate: <date>\r\nContent-Length: 0\r\n\r\n", false},
        {"GET *", "GET * HTTP/1.1\r\nHost: a\r\n\r\n", asteriskRefused, false},
        {"GET * in HTTP/1.0", "GET * HTTP/1.0\r\n\r\n",
         "HTTP/1.0 400 Bad Request\r\nDate: <date>\r\nContent-Length: 0\r\n\r\n", false},
        {"GET * in HTTP/1.0 with keep-alive", "GET * HTTP/1.0\r\nConnection: keep-alive\r\n\r\n",
         "HTTP/1.0 400 Bad Request\r\nDate: <date>\r\nContent-Length: 0\r\n"
         "Connection: keep-alive\r\n\r\n", true},
    });
    // clang-format on
}

// HTTP/1.1 persists unless the client says close; HTTP/1.0 closes unless it says keep-alive, and a
// close beside it wins. Tokens are matched in any case and within a list. The reply names only
// what departs from its version's default: "close" in HTTP/1.1, "keep-alive" in HTTP/1.0. CONNECT
// gets a 301 to "/" because its target has no path.
TEST_F(ServerWire, KeepsConnectionsAliveByVersionAndConnectionField) {
    // clang-format off
    expectExchanges({
        {"HTTP/1.1 persists", "GET /echo-method HTTP/1.1\r\nHost: a\r\n\r\n",
         "HTTP/1.1 200 OK\r\nDate: <date>\r\nContent-Length: 3\r\n\r\nGET", true},
        {"HTTP/1.1 keep-alive is not echoed",
         "GET /missing HTTP/1.1\r\nHost: a\r\nConnection: keep-alive\r\n\r\n", notFound11, true},
        {"HTTP/1.9 answered as HTTP/1.1", "GET /missing HTTP/1.9\r\nHost: a\r\n\r\n", notFound11, true},
        {"empty Host is a Host", "GET /missing HTTP/1.1\r\nHost:\r\n\r\n", notFound11, true},
        {"tab inside a value", "GET /missing HTTP/1.1\r\nHost: a\r\nX-A: b\tc\r\n\r\n", notFound11, true},
        {"CONNECT needs no Host", "CONNECT example.com:443 HTTP/1.1\r\n\r\n",
         "HTTP/1.1 301 Moved Permanently\r\nLocation: /\r\nDate: <date>\r\nContent-Length: 0\r\n\r\n",
         true},
        {"client asks to close", "GET /missing HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n",
         "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain; charset=utf-8\r\n"
         "X-Content-Type-Options: nosniff\r\nDate: <date>\r\nContent-Length: 21\r\n"
         "Connection: close\r\n\r\nshort code not found\n", false},
        {"close among other tokens, any case",
         "GET /echo-method HTTP/1.1\r\nHost: a\r\nConnection: Upgrade, CLOSE\r\n\r\n",
         "HTTP/1.1 200 OK\r\nDate: <date>\r\nContent-Length: 3\r\nConnection: close\r\n\r\nGET", false},
        {"HTTP/1.0 closes", "GET /missing HTTP/1.0\r\n\r\n",
         "HTTP/1.0 404 Not Found\r\nContent-Type: text/plain; charset=utf-8\r\n"
         "X-Content-Type-Options: nosniff\r\nDate: <date>\r\nContent-Length: 21\r\n\r\n"
         "short code not found\n", false},
        {"HTTP/1.0 with keep-alive persists", "GET /missing HTTP/1.0\r\nConnection: Keep-Alive\r\n\r\n",
         "HTTP/1.0 404 Not Found\r\nContent-Type: text/plain; charset=utf-8\r\n"
         "X-Content-Type-Options: nosniff\r\nDate: <date>\r\nContent-Length: 21\r\n"
         "Connection: keep-alive\r\n\r\nshort code not found\n", true},
        // "close" beside "keep-alive" ends the connection in either version, and the reply
        // promises nothing else.
        {"HTTP/1.0 keep-alive and close in one field",
         "GET /echo-method HTTP/1.0\r\nConnection: keep-alive, close\r\n\r\n",
         "HTTP/1.0 200 OK\r\nDate: <date>\r\nContent-Length: 3\r\n\r\nGET", false},
        {"HTTP/1.0 close then keep-alive in two fields",
         "GET /echo-method HTTP/1.0\r\nConnection: close\r\nConnection: Keep-Alive\r\n\r\n",
         "HTTP/1.0 200 OK\r\nDate: <date>\r\nContent-Length: 3\r\n\r\nGET", false},
        {"HTTP/1.1 keep-alive and close in one field",
         "GET /echo-method HTTP/1.1\r\nHost: a\r\nConnection: keep-alive, close\r\n\r\n",
         "HTTP/1.1 200 OK\r\nDate: <date>\r\nContent-Length: 3\r\nConnection: close\r\n\r\nGET",
         false},
    });
    // clang-format on
}

TEST_F(ServerWire, SkipsUnreadBodiesUpToTheLimitAndClosesPastIt) {
    // `post` stops short of the blank line so that each case can add the field that frames its
    // body, and the blank line with it.
    const std::string post = "POST /echo-method HTTP/1.1\r\nHost: a\r\n";
    const std::string postChunked = post + "Transfer-Encoding: chunked\r\n\r\n";
    // The counterpart of postClose without its Connection field. The limit is 262144 body bytes,
    // counted after chunk decoding: four chunks of 65536 pass, and a fifth of one byte ends the
    // connection. It also ends after a broken chunk size, since the start of the next request can
    // no longer be found, and when chunked stands beside Content-Length, even though that body is
    // well formed.
    const std::string postReply =
        "HTTP/1.1 200 OK\r\nDate: <date>\r\nContent-Length: 4\r\n\r\nPOST";
    // clang-format off
    expectExchanges({
        {"small Content-Length", post + "Content-Length: 5\r\n\r\nhello", postReply, true},
        {"Content-Length 0", post + "Content-Length: 0\r\n\r\n", postReply, true},
        {"Content-Length 262144",
         post + "Content-Length: 262144\r\n\r\n" + pattern(262144), postReply, true},
        {"Content-Length 262145",
         post + "Content-Length: 262145\r\n\r\n" + pattern(262145), postClose, false},
        {"small chunked", postChunked + "5\r\nhello\r\n0\r\n\r\n", postReply, true},
        {"chunked with extension and trailer",
         postChunked + "3;name=value\r\nabc\r\n0\r\nX-Trailer: t\r\n\r\n", postReply, true},
        {"chunked named in capitals",
         post + "Transfer-Encoding: CHUNKED\r\n\r\n3\r\nabc\r\n0\r\n\r\n", postReply, true},
        {"chunked 262144", postChunked + chunked(262144, 65536), postReply, true},
        {"chunked 262145", postChunked + chunked(262145, 65536), postClose, false},
        {"chunked 262144 in one chunk", postChunked + chunked(262144, 262144), postReply, true},
        {"chunked 262145 in one chunk", postChunked + chunked(262145, 262145), postClose, false},
        {"chunked with a broken size", postChunked + "zz\r\nabc\r\n0\r\n\r\n", postClose, false},
        {"chunked beside Content-Length",
         post + "Content-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
         postClose, false},
        {"HTTP/1.0 keep-alive body",
         "POST /echo-method HTTP/1.0\r\nConnection: keep-alive\r\nContent-Length: 5\r\n\r\nhello",
         "HTTP/1.0 200 OK\r\nDate: <date>\r\nContent-Length: 4\r\nConnection: keep-alive\r\n\r\nPOST",
         true},
        // A keep-alive HTTP/1.0 client is told when the server will not keep the connection
        // after all, just as an HTTP/1.1 one is.
        {"HTTP/1.0 keep-alive body over the limit",
         "POST /echo-method HTTP/1.0\r\nConnection: keep-alive\r\nContent-Length: 262145\r\n\r\n" +
             pattern(262145),
         "HTTP/1.0 200 OK\r\nDate: <date>\r\nContent-Length: 4\r\nConnection: close\r\n\r\nPOST", false},
    });
    // clang-format on
}

TEST_F(ServerWire, FramesReplyBodiesByMethodSizeAndVersion) {
    // The fields common to the 3000-byte replies, with neither framing nor blank line, so each
    // case adds its own ending. HEAD adds no length and no Transfer-Encoding, while a body of 2048
    // bytes still gets a Content-Length.
    const std::string large = "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n"
                              "X-Size: 3000\r\nDate: <date>\r\n";
    // HTTP/1.0 has no chunked coding, so a body sent without a length can end only with the
    // connection. That is why keep-alive is not honoured for GET here, yet is for HEAD, which has
    // no body to delimit.
    const std::string large10 = "HTTP/1.0 200 OK\r\nContent-Type: application/octet-stream\r\n"
                                "X-Size: 3000\r\nDate: <date>\r\n";
    // bb8 is 3000 in hexadecimal (11 * 256 + 11 * 16 + 8): the body is expected as one chunk
    // followed by the closing zero chunk.
    const std::string chunkedBody = "bb8\r\n" + pattern(3000) + "\r\n0\r\n\r\n";
    // clang-format off
    expectExchanges({
        {"HEAD gets the length, not the body", "HEAD /echo-method HTTP/1.1\r\nHost: a\r\n\r\n",
         "HTTP/1.1 200 OK\r\nDate: <date>\r\nContent-Length: 4\r\n\r\n", true, true},
        {"HEAD of an error", "HEAD /missing HTTP/1.1\r\nHost: a\r\n\r\n",
         "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain; charset=utf-8\r\n"
         "X-Content-Type-Options: nosniff\r\nDate: <date>\r\nContent-Length: 21\r\n\r\n", true, true},
        {"HEAD before close sends no body",
         "HEAD /echo-method HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n",
         "HTTP/1.1 200 OK\r\nDate: <date>\r\nContent-Length: 4\r\nConnection: close\r\n\r\n", false},
        {"HEAD of a large body", "HEAD /body/3000 HTTP/1.1\r\nHost: a\r\n\r\n", large + "\r\n", true, true},
        {"HEAD of a large body, HTTP/1.0 keep-alive",
         "HEAD /body/3000 HTTP/1.0\r\nConnection: keep-alive\r\n\r\n",
         large10 + "Connection: keep-alive\r\n\r\n", true, true},
        {"2048 bytes have a length", "GET /body/2048 HTTP/1.1\r\nHost: a\r\n\r\n",
         "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nX-Size: 2048\r\n"
         "Date: <date>\r\nContent-Length: 2048\r\n\r\n" + pattern(2048), true},
        {"larger bodies go chunked", "GET /body/3000 HTTP/1.1\r\nHost: a\r\n\r\n",
         large + "Transfer-Encoding: chunked\r\n\r\n" + chunkedBody, true},
        {"chunked then closed", "GET /body/3000 HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n",
         large + "Connection: close\r\nTransfer-Encoding: chunked\r\n\r\n" + chunkedBody, false},
        {"HTTP/1.0 gets it unframed", "GET /body/3000 HTTP/1.0\r\n\r\n",
         large10 + "\r\n" + pattern(3000), false},
        {"unframed even when keep-alive was asked",
         "GET /body/3000 HTTP/1.0\r\nConnection: keep-alive\r\n\r\n",
         large10 + "\r\n" + pattern(3000), false},
    });
    // clang-format on
}

TEST_F(ServerWire, AnswersPipelinedRequestsInOrderWhateverTheSplit) {
    // The steps are chosen so that a mistake in one shifts the next: bodies the handler leaves
    // unread, a chunk extension and a trailer, a HEAD reply with a length but no body, and a
    // change to HTTP/1.0 and back. The HTTP/1.0 step needs its keep-alive, or the last request
    // would go unanswered.
    const struct {
        std::string request;
        std::string reply;
        bool headRequest;
    } pipeline[] = {
        {"GET /echo-method HTTP/1.1\r\nHost: a\r\n\r\n",
         "HTTP/1.1 200 OK\r\nDate: <date>\r\nContent-Length: 3\r\n\r\nGET", false},
        {"POST /echo-method HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\n\r\nhello",
         "HTTP/1.1 200 OK\r\nDate: <date>\r\nContent-Length: 4\r\n\r\nPOST", false},
        {"PUT /echo-method HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n"
         "3;x=y\r\nabc\r\n0\r\nT: 1\r\n\r\n",
         "HTTP/1.1 200 OK\r\nDate: <date>\r\nContent-Length: 3\r\n\r\nPUT", false},
        {"HEAD /echo-method HTTP/1.1\r\nHost: a\r\n\r\n",
         "HTTP/1.1 200 OK\r\nDate: <date>\r\nContent-Length: 4\r\n\r\n", true},
        {"GET /missing HTTP/1.0\r\nConnection: keep-alive\r\n\r\n",
         "HTTP/1.0 404 Not Found\r\nContent-Type: text/plain; charset=utf-8\r\n"
         "X-Content-Type-Options: nosniff\r\nDate: <date>\r\nContent-Length: 21\r\n"
         "Connection: keep-alive\r\n\r\nshort code not found\n",
         false},
        {followUp, followUpReply, false},
    };
    std::string all;
    for (const auto& step : pipeline)
        all += step.request;

    // Runs only after all requests have been sent, and reads the replies in the order of the
    // requests. Each step passes its own HEAD flag, so the reader stays in step as well.
    const auto expectReplies = [&](RawClient& client) {
        for (const auto& step : pipeline) {
            EXPECT_EQ(maskDate(client.readReply(step.headRequest)), step.reply);
        }
    };
    {
        SCOPED_TRACE("one write");
        RawClient client(server.port());
        client.send(all);
        expectReplies(client);
    }
    {
        SCOPED_TRACE("one byte per write");
        RawClient client(server.port());
        // One send per byte makes the server resume its parsing at arbitrary places. TCP may still
        // join neighbouring bytes, so how they arrive is not fixed. The view on `c` is used only
        // within the call.
        for (const char c : all)
            client.send(std::string_view(&c, 1));
        expectReplies(client);
    }
    // From 1 to size - 1, so neither part is empty and each boundary between two bytes is tried
    // once: inside a field name, between CR and LF, in the middle of a chunk size. Each split has
    // its own connection, and the trace names the position that failed.
    for (std::size_t split = 1; split < all.size(); ++split) {
        SCOPED_TRACE("split at " + std::to_string(split));
        RawClient client(server.port());
        client.send(std::string_view(all).substr(0, split));
        client.send(std::string_view(all).substr(split));
        expectReplies(client);
    }
}

bool hasIPv6Loopback() {
    asio::io_context context;
    asio::ip::tcp::acceptor probe(context);
    // With an error code passed in, open and bind report failure through it and do not throw, so a
    // machine without IPv6 gives false and not an exception.
    std::error_code ec;
    probe.open(asio::ip::tcp::v6(), ec);
    // Opening a v6 socket can succeed on a machine where ::1 is not configured; only binding to it
    // shows that. Port 0 lets the system pick a free one, so the probe cannot collide with a
    // server, and the socket is closed again on return.
    if (!ec) probe.bind({asio::ip::address_v6::loopback(), 0}, ec);
    return !ec;
}

// ":0" is how the program listens: every interface, one socket for both families.
TEST(ServerWireDualStack, ServesIPv4AndIPv6ClientsOnOneListener) {
    // A separate server and not the fixture's, because this test needs a listen address of its
    // own. Both clients below connect to the same port of it.
    TestServer server(testRouter(), ":0");
    const std::string request = "GET /missing HTTP/1.1\r\nHost: a\r\n\r\n";
    {
        SCOPED_TRACE("IPv4");
        RawClient client(server.port());
        client.send(request);
        EXPECT_EQ(maskDate(client.readReply()), notFound11);
    }
    // GTEST_SKIP returns from the test at once, so it stands after the IPv4 part, which has then
    // already been checked on every machine.
    if (!hasIPv6Loopback()) GTEST_SKIP() << "no IPv6 loopback on this machine";
    {
        SCOPED_TRACE("IPv6");
        RawClient client(server.port(), true);
        client.send(request);
        EXPECT_EQ(maskDate(client.readReply()), notFound11);
    }
}

} // namespace
