/*
 * Checks the HTTP request head parser by feeding it raw bytes and comparing the verdict, which is
 * a Request, NeedMore or a ParseError. Tables of heads drive the tests, and the same rows are
 * parsed both in one call and as growing prefixes, so a verdict may not depend on how the bytes
 * arrive. Across such prefixes the caller keeps one `scanned` offset, which starts at 0 for each
 * new head. An accepted Request holds views into the caller's bytes, so those bytes must outlive
 * it. The last part runs the quick reader and the general reader on the same altered heads and
 * requires equal answers.
 */
#include "http/request_parser.hpp"

#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace {

using namespace std::literals;
using http::BodyFraming;
using http::Expectation;
using http::maxHeadBytes;
using http::NeedMore;
using http::ParseError;
using http::parseRequest;
using http::ParseResult;
using http::Request;

// Parses with a fresh offset and drops it afterwards, so nothing carries over between calls. The
// result may hold views into `bytes`, so callers pass a buffer that lives as long as they read the
// result.
ParseResult parseAtOnce(std::string_view bytes) {
    std::size_t scanned = 0;
    return parseRequest(bytes, scanned);
}

// Feeds ever longer prefixes of `bytes`, as a connection would, and returns the first verdict
// that is not NeedMore (or NeedMore if even all of `bytes` is not enough).
ParseResult parseTrickled(std::string_view bytes) {
    // One offset serves all the calls below, since resuming the search from the previous prefix is
    // what is under test. Resetting it inside the loop would turn each call into a first parse.
    std::size_t scanned = 0;
    // Starts with the empty prefix and stops one byte short of the whole, which the last line
    // parses. For "garbage\n" the loop tries sizes 0 to 7 and the final call sees all 8 bytes.
    for (std::size_t size = 0; size < bytes.size(); ++size) {
        ParseResult result = parseRequest(bytes.substr(0, size), scanned);
        if (!std::holds_alternative<NeedMore>(result)) return result;
        // The offset may not run past the bytes handed over so far, or the next call would skip
        // bytes that had not yet arrived.
        EXPECT_LE(scanned, size);
    }
    return parseRequest(bytes, scanned);
}

// Turns a verdict into text for failure messages. An error appears as the number of its
// enumerator, so look it up in the order in which ParseError declares its values.
std::string describe(const ParseResult& result) {
    if (std::holds_alternative<Request>(result)) return "Request";
    if (std::holds_alternative<NeedMore>(result)) return "NeedMore";
    return "ParseError " + std::to_string(static_cast<int>(std::get<ParseError>(result)));
}

// The fields of an accepted head; a row names only what differs from a plain "GET /" with
// "Host: a".
struct Want {
    // Rows set fields with designated initializers, which C++ requires in declaration order, so
    // moving a field here can stop rows from compiling. Changing a default changes what each row
    // that omits the field expects.
    std::string_view method = "GET";
    std::string_view target = "/";
    std::string_view rawPath = "/";
    std::string_view query = "";
    // Tells "/x?" from "/x": both have an empty query, but only the first has this set.
    bool hasQuery = false;
    int major = 1;
    int minor = 1;
    bool isAsterisk = false;
    bool isPreface = false;
    std::string_view host = "a";
    // Separates an empty "Host:" field, where this stays true and `host` is empty, from a head
    // with no Host at all, as HTTP/1.0 and CONNECT allow.
    bool hasHost = true;
    BodyFraming framing = BodyFraming::None;
    // Stays 0 when chunked framing wins: a head with "Content-Length: 5" and "Transfer-Encoding:
    // chunked" expects Chunked and 0 here, not 5.
    std::uint64_t contentLength = 0;
    // The two wishes are recorded independently, so a head that lists both "CLOSE" and
    // "keep-alive" sets both flags, and the parser does not choose between them.
    bool wantsClose = false;
    bool wantsKeepAlive = false;
    // Expected where Transfer-Encoding stands beside Content-Length, or appears at all in an
    // HTTP/1.0 request. This comes from the framing fields and not from a Connection field, so
    // `wantsClose` stays false in those rows.
    bool mustClose = false;
    // Becomes Continue only if each Expect field says 100-continue, in any letter case. An empty
    // value, or one other value among several fields, makes it Other.
    Expectation expect = Expectation::None;
};

// One valid head and what it must yield. `head` has to be exactly one complete head, ending with
// its blank line, because the tests compare its size with `headLength` and expect NeedMore for
// each shorter prefix.
struct AcceptCase {
    const char* name;
    std::string_view head;
    Want want;
};

// clang-format off
const AcceptCase acceptCases[] = {
    {"plain GET", "GET / HTTP/1.1\r\nHost: a\r\n\r\n", {}},
    {"HTTP/1.0 needs no Host", "GET / HTTP/1.0\r\n\r\n", {.minor = 0, .host = "", .hasHost = false}},
    {"any 1.x version", "GET / HTTP/1.9\r\nHost: a\r\n\r\n", {.minor = 9}},
    {"bare LF line ends", "GET / HTTP/1.1\nHost: a\n\n", {}},
    {"mixed line ends", "GET / HTTP/1.1\r\nHost: a\n\r\n", {}},
    {"other method", "DELETE /x HTTP/1.1\r\nHost: a\r\n\r\n",
     {.method = "DELETE", .target = "/x", .rawPath = "/x"}},
    {"query", "GET /x/y?a=1&b HTTP/1.1\r\nHost: a\r\n\r\n",
     {.target = "/x/y?a=1&b", .rawPath = "/x/y", .query = "a=1&b", .hasQuery = true}},
    {"empty query", "GET /x? HTTP/1.1\r\nHost: a\r\n\r\n",
     {.target = "/x?", .rawPath = "/x", .query = "", .hasQuery = true}},
    {"query escapes are not checked", "GET /x?a=%zz%%?b HTTP/1.1\r\nHost: a\r\n\r\n",
     {.target = "/x?a=%zz%%?b", .rawPath = "/x", .query = "a=%zz%%?b", .hasQuery = true}},
    {"percent escapes in path", "GET /a%2Fb%e9 HTTP/1.1\r\nHost: a\r\n\r\n",
     {.target = "/a%2Fb%e9", .rawPath = "/a%2Fb%e9"}},
    {"bytes above 0x7f in path", "GET /caf\xc3\xa9 HTTP/1.1\r\nHost: a\r\n\r\n",
     {.target = "/caf\xc3\xa9", .rawPath = "/caf\xc3\xa9"}},
    {"asterisk", "OPTIONS * HTTP/1.1\r\nHost: a\r\n\r\n",
     {.method = "OPTIONS", .target = "*", .rawPath = "", .isAsterisk = true}},
    {"absolute-form", "GET http://example.com:80/p/q?r HTTP/1.1\r\nHost: a\r\n\r\n",
     {.target = "http://example.com:80/p/q?r", .rawPath = "/p/q", .query = "r", .hasQuery = true}},
    {"absolute-form without path", "GET svn+ssh://example.com HTTP/1.1\r\nHost: a\r\n\r\n",
     {.target = "svn+ssh://example.com", .rawPath = ""}},
    {"absolute-form with query only", "GET http://example.com?r HTTP/1.1\r\nHost: a\r\n\r\n",
     {.target = "http://example.com?r", .rawPath = "", .query = "r", .hasQuery = true}},
    {"CONNECT authority-form needs no Host", "CONNECT example.com:443 HTTP/1.1\r\n\r\n",
     {.method = "CONNECT", .target = "example.com:443", .rawPath = "", .host = "", .hasHost = false}},
    {"CONNECT to an IPv6 literal", "CONNECT [::1]:443 HTTP/1.1\r\nHost: a\r\n\r\n",
     {.method = "CONNECT", .target = "[::1]:443", .rawPath = ""}},
    {"HTTP/2 preface", "PRI * HTTP/2.0\r\n\r\n",
     {.method = "PRI", .target = "*", .rawPath = "", .major = 2, .minor = 0, .isAsterisk = true,
      .isPreface = true, .host = "", .hasHost = false}},
    {"field names ignore case", "GET / HTTP/1.1\r\nhOST: a\r\n\r\n", {}},
    {"Host trimmed", "GET / HTTP/1.1\r\nHost: \t a \t\r\n\r\n", {}},
    {"Host without blank", "GET / HTTP/1.1\r\nHost:a\r\n\r\n", {}},
    {"empty Host", "GET / HTTP/1.1\r\nHost:\r\n\r\n", {.host = ""}},
    {"Host with port and punctuation", "GET / HTTP/1.1\r\nHost: [::1]:80!$&'()*+,;=_~%\r\n\r\n",
     {.host = "[::1]:80!$&'()*+,;=_~%"}},
    {"Content-Length", "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 12\r\n\r\n",
     {.method = "POST", .framing = BodyFraming::Length, .contentLength = 12}},
    {"Content-Length 0", "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 0\r\n\r\n",
     {.method = "POST", .framing = BodyFraming::Length, .contentLength = 0}},
    {"Content-Length repeated",
     "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 7\r\ncontent-length: 007\r\n\r\n",
     {.method = "POST", .framing = BodyFraming::Length, .contentLength = 7}},
    {"largest Content-Length",
     "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 9223372036854775807\r\n\r\n",
     {.method = "POST", .framing = BodyFraming::Length, .contentLength = 9223372036854775807u}},
    {"chunked", "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n",
     {.method = "POST", .framing = BodyFraming::Chunked}},
    {"chunked ignores case", "POST / HTTP/1.1\r\nHost: a\r\ntransfer-encoding:  ChunKed \r\n\r\n",
     {.method = "POST", .framing = BodyFraming::Chunked}},
    {"chunked beside Content-Length",
     "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n",
     {.method = "POST", .framing = BodyFraming::Chunked, .mustClose = true}},
    {"HTTP/1.0 ignores Transfer-Encoding",
     "POST / HTTP/1.0\r\nTransfer-Encoding: gzip\r\n\r\n",
     {.method = "POST", .minor = 0, .host = "", .hasHost = false, .mustClose = true}},
    {"HTTP/1.0 frames by Content-Length despite chunked",
     "POST / HTTP/1.0\r\nTransfer-Encoding: chunked\r\nContent-Length: 3\r\n\r\n",
     {.method = "POST", .minor = 0, .host = "", .hasHost = false, .framing = BodyFraming::Length,
      .contentLength = 3, .mustClose = true}},
    {"Connection close", "GET / HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n",
     {.wantsClose = true}},
    {"Connection keep-alive", "GET / HTTP/1.0\r\nConnection: Keep-Alive\r\n\r\n",
     {.minor = 0, .host = "", .hasHost = false, .wantsKeepAlive = true}},
    {"Connection lists and repeats",
     "GET / HTTP/1.1\r\nConnection: upgrade , CLOSE\r\nHost: a\r\nConnection: keep-alive\r\n\r\n",
     {.wantsClose = true, .wantsKeepAlive = true}},
    {"Connection token inside another is no match",
     "GET / HTTP/1.1\r\nHost: a\r\nConnection: closed, x-keep-alive\r\n\r\n", {}},
    {"Expect 100-continue", "GET / HTTP/1.1\r\nHost: a\r\nExpect: 100-Continue\r\n\r\n",
     {.expect = Expectation::Continue}},
    {"Expect other", "GET / HTTP/1.1\r\nHost: a\r\nExpect: 200-ok\r\n\r\n",
     {.expect = Expectation::Other}},
    {"Expect empty", "GET / HTTP/1.1\r\nHost: a\r\nExpect:\r\n\r\n", {.expect = Expectation::Other}},
    {"one unmet Expect spoils the lot",
     "GET / HTTP/1.1\r\nHost: a\r\nExpect: x\r\nExpect: 100-continue\r\n\r\n",
     {.expect = Expectation::Other}},
    {"values may hold tabs and bytes above 0x7f",
     "GET / HTTP/1.1\r\nHost: a\r\nX-Name: caf\xc3\xa9\tau lait\r\n\r\n", {}},
    {"unknown and odd but valid fields",
     "GET / HTTP/1.1\r\nHost: a\r\n!#$%&'*+-.^_`|~09azAZ: v\r\nX-Empty:\r\nX-Colons: a:b:c\r\n\r\n",
     {}},
};
// clang-format on

void expectFields(const Request& got, const Want& want) {
    // Compares by content, so it works whichever buffer the request was parsed from. EXPECT rather
    // than ASSERT lets one run show all the wrong fields of a row.
    EXPECT_EQ(got.method, want.method);
    EXPECT_EQ(got.target, want.target);
    EXPECT_EQ(got.rawPath, want.rawPath);
    EXPECT_EQ(got.query, want.query);
    EXPECT_EQ(got.hasQuery, want.hasQuery);
    // Parsing leaves `path` empty. What it found of the path is in `rawPath`, with percent escapes
    // still in place, as "/a%2Fb%e9" shows.
    EXPECT_EQ(got.path, "");
    EXPECT_EQ(got.major, want.major);
    EXPECT_EQ(got.minor, want.minor);
    EXPECT_EQ(got.isAsterisk, want.isAsterisk);
    EXPECT_EQ(got.isPreface, want.isPreface);
    EXPECT_EQ(got.host, want.host);
    EXPECT_EQ(got.hasHost, want.hasHost);
    EXPECT_EQ(got.framing, want.framing);
    EXPECT_EQ(got.contentLength, want.contentLength);
    EXPECT_EQ(got.wantsClose, want.wantsClose);
    EXPECT_EQ(got.wantsKeepAlive, want.wantsKeepAlive);
    EXPECT_EQ(got.mustClose, want.mustClose);
    EXPECT_EQ(got.expect, want.expect);
}

// True if the view lies within the buffer, and it may end exactly at the buffer's end. An empty
// view passes wherever it points, since a field that is absent, such as the query of "/", need not
// point into the head.
bool isInside(std::string_view view, std::string_view buffer) {
    return view.empty() || (view.data() >= buffer.data() &&
                            view.data() + view.size() <= buffer.data() + buffer.size());
}

// Parses each valid head with more input behind it. The plain GET head is 27 bytes and the start
// of the next request adds 20, so `headLength` must come back as 27 and not 47.
TEST(ParseRequest, AcceptsEachValidHeadWithItsFields) {
    for (const AcceptCase& c : acceptCases) {
        SCOPED_TRACE(c.name);
        // Bytes of a following request must not change the verdict or leak into this one.
        const std::string bytes = std::string(c.head) + "GET /next HTTP/1.1\r\n";
        // Parses the named string and not a temporary, because the request's views are read until
        // the end of the loop body.
        ParseResult result = parseAtOnce(bytes);
        // ASSERT leaves the test at the first row that is not accepted, because std::get on the
        // next line would throw on another alternative.
        ASSERT_TRUE(std::holds_alternative<Request>(result)) << describe(result);
        const Request& request = std::get<Request>(result);
        expectFields(request, c.want);
        EXPECT_EQ(request.headLength, c.head.size());
        // Comparing addresses, not text, shows that the head is a view of the caller's own bytes
        // and no copy.
        EXPECT_EQ(request.head.data(), bytes.data());
        EXPECT_EQ(request.head.size(), request.headLength);
        // Checks against `request.head` and not the longer `bytes`, so a view that reached into
        // the following request would fail.
        for (std::string_view view :
             {request.method, request.target, request.rawPath, request.query, request.host}) {
            EXPECT_TRUE(isInside(view, request.head)) << view;
        }
    }
}

// No valid head may be accepted or refused before its last byte. This covers the awkward cuts,
// such as a head that ends "\r\n\r" and lacks only the final LF, which must still give NeedMore.
TEST(ParseRequest, NeedsMoreOnEveryPrefixOfAValidHead) {
    for (const AcceptCase& c : acceptCases) {
        SCOPED_TRACE(c.name);
        // Kept across all prefixes of one row and set back to 0 for the next, since each row is a
        // new head in a new buffer.
        std::size_t scanned = 0;
        for (std::size_t size = 0; size < c.head.size(); ++size) {
            ParseResult result = parseRequest(c.head.substr(0, size), scanned);
            ASSERT_TRUE(std::holds_alternative<NeedMore>(result))
                << "prefix of " << size << " bytes: " << describe(result);
            ASSERT_LE(scanned, size);
        }
        // The last call resumes from the offset left by the longest prefix and must find the same
        // fields as a parse in one go.
        ParseResult result = parseRequest(c.head, scanned);
        ASSERT_TRUE(std::holds_alternative<Request>(result)) << describe(result);
        expectFields(std::get<Request>(result), c.want);
        EXPECT_EQ(std::get<Request>(result).headLength, c.head.size());
    }
}

// One faulty head and the single error it must give. Where a head has several faults, `want` names
// the one that takes precedence, so such rows fix the order of the parser's checks.
struct RejectCase {
    const char* name;
    // A plain literal becomes a view that ends before its first NUL byte. The row with a NUL
    // inside a value therefore uses the sv suffix, which keeps the bytes after it.
    std::string_view head;
    ParseError want;
};

// clang-format off
const RejectCase rejectCases[] = {
    // The request line.
    {"not a request line", "garbage\r\n\r\n", ParseError::Malformed},
    {"empty request line", "\r\nGET / HTTP/1.1\r\nHost: a\r\n\r\n", ParseError::Malformed},
    {"leading blank", " GET / HTTP/1.1\r\nHost: a\r\n\r\n", ParseError::Malformed},
    {"two blanks", "GET  / HTTP/1.1\r\nHost: a\r\n\r\n", ParseError::Malformed},
    {"trailing blank", "GET / HTTP/1.1 \r\nHost: a\r\n\r\n", ParseError::Malformed},
    {"tab separator", "GET\t/ HTTP/1.1\r\nHost: a\r\n\r\n", ParseError::Malformed},
    {"no version", "GET /\r\nHost: a\r\n\r\n", ParseError::Malformed},
    {"method not a token", "G(T / HTTP/1.1\r\nHost: a\r\n\r\n", ParseError::Malformed},
    {"version in lower case", "GET / http/1.1\r\nHost: a\r\n\r\n", ParseError::Malformed},
    {"version with two digits", "GET / HTTP/1.10\r\nHost: a\r\n\r\n", ParseError::Malformed},
    {"version without minor", "GET / HTTP/1\r\nHost: a\r\n\r\n", ParseError::Malformed},
    {"version not digits", "GET / HTTP/x.1\r\nHost: a\r\n\r\n", ParseError::Malformed},
    {"bare CR in target", "GET /\r HTTP/1.1\r\nHost: a\r\n\r\n", ParseError::Malformed},
    {"bare CR after version", "GET / HTTP/1.1\r\r\nHost: a\r\n\r\n", ParseError::Malformed},
    {"control byte in target", "GET /a\x01 HTTP/1.1\r\nHost: a\r\n\r\n", ParseError::Malformed},
    {"DEL in query", "GET /a?\x7f HTTP/1.1\r\nHost: a\r\n\r\n", ParseError::Malformed},
    {"relative target", "GET a/b HTTP/1.1\r\nHost: a\r\n\r\n", ParseError::Malformed},
    {"double asterisk", "OPTIONS ** HTTP/1.1\r\nHost: a\r\n\r\n", ParseError::Malformed},
    {"scheme starting with a digit", "GET 1http://a/ HTTP/1.1\r\nHost: a\r\n\r\n", ParseError::Malformed},
    {"authority-form without CONNECT", "GET a.com:443 HTTP/1.1\r\nHost: a\r\n\r\n", ParseError::Malformed},
    {"CONNECT without port", "CONNECT a.com HTTP/1.1\r\nHost: a\r\n\r\n", ParseError::Malformed},
    {"CONNECT with user part", "CONNECT u@a.com:1 HTTP/1.1\r\nHost: a\r\n\r\n", ParseError::Malformed},
    {"truncated escape", "GET /a%2 HTTP/1.1\r\nHost: a\r\n\r\n", ParseError::Malformed},
    {"escape at the end", "GET /a% HTTP/1.1\r\nHost: a\r\n\r\n", ParseError::Malformed},
    {"escape not hex", "GET /a%zz HTTP/1.1\r\nHost: a\r\n\r\n", ParseError::Malformed},
    {"bad escape in absolute path", "GET http://a/%g0 HTTP/1.1\r\nHost: a\r\n\r\n", ParseError::Malformed},
    // Field lines.
    {"field line without colon", "GET / HTTP/1.1\r\nHost: a\r\nnocolon\r\n\r\n", ParseError::Malformed},
    {"folded field", "GET / HTTP/1.1\r\nHost: a\r\n b\r\n\r\n", ParseError::Malformed},
    {"fold right after request line", "GET / HTTP/1.1\r\n\tHost: a\r\n\r\n", ParseError::Malformed},
    {"lone CR line", "GET / HTTP/1.1\r\nHost: a\r\n\r\r\n\r\n", ParseError::Malformed},
    {"two Host fields", "GET / HTTP/1.1\r\nHost: a\r\nhost: a\r\n\r\n", ParseError::Malformed},
    {"Content-Length not a number", "GET / HTTP/1.1\r\nHost: a\r\nContent-Length: x\r\n\r\n", ParseError::Malformed},
    {"Content-Length empty", "GET / HTTP/1.1\r\nHost: a\r\nContent-Length: \r\n\r\n", ParseError::Malformed},
    {"Content-Length signed", "GET / HTTP/1.1\r\nHost: a\r\nContent-Length: +5\r\n\r\n", ParseError::Malformed},
    {"Content-Length negative", "GET / HTTP/1.1\r\nHost: a\r\nContent-Length: -1\r\n\r\n", ParseError::Malformed},
    {"Content-Length list", "GET / HTTP/1.1\r\nHost: a\r\nContent-Length: 5, 5\r\n\r\n", ParseError::Malformed},
    {"Content-Length past 2^63-1",
     "GET / HTTP/1.1\r\nHost: a\r\nContent-Length: 9223372036854775808\r\n\r\n", ParseError::Malformed},
    {"Content-Length past 2^64",
     "GET / HTTP/1.1\r\nHost: a\r\nContent-Length: 18446744073709551617\r\n\r\n", ParseError::Malformed},
    {"Content-Length conflicting",
     "GET / HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\n", ParseError::Malformed},
    // Transfer codings.
    {"gzip", "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip\r\n\r\n",
     ParseError::UnsupportedTransferEncoding},
    {"chunked twice in one field", "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked, chunked\r\n\r\n",
     ParseError::UnsupportedTransferEncoding},
    {"gzip then chunked", "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip, chunked\r\n\r\n",
     ParseError::UnsupportedTransferEncoding},
    {"two chunked fields",
     "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n",
     ParseError::UnsupportedTransferEncoding},
    {"empty transfer coding", "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding:\r\n\r\n",
     ParseError::UnsupportedTransferEncoding},
    // Versions.
    {"HTTP/2.0 that is no preface", "GET / HTTP/2.0\r\nHost: a\r\n\r\n", ParseError::UnsupportedVersion},
    {"PRI with a path", "PRI / HTTP/2.0\r\n\r\n", ParseError::UnsupportedVersion},
    {"HTTP/0.9", "GET / HTTP/0.9\r\n\r\n", ParseError::UnsupportedVersion},
    {"HTTP/3.0", "GET / HTTP/3.0\r\nHost: a\r\n\r\n", ParseError::UnsupportedVersion},
    // What the request must contain.
    {"no Host", "GET / HTTP/1.1\r\n\r\n", ParseError::MissingHost},
    {"no Host in a later HTTP/1 minor", "GET / HTTP/1.9\r\nX: y\r\n\r\n", ParseError::MissingHost},
    {"no Host for asterisk", "OPTIONS * HTTP/1.1\r\n\r\n", ParseError::MissingHost},
    {"Host with a blank", "GET / HTTP/1.1\r\nHost: a b\r\n\r\n", ParseError::MalformedHost},
    {"Host with a slash", "GET / HTTP/1.1\r\nHost: a/b\r\n\r\n", ParseError::MalformedHost},
    {"Host with bytes above 0x7f", "GET / HTTP/1.1\r\nHost: caf\xc3\xa9\r\n\r\n", ParseError::MalformedHost},
    {"blank in field name", "GET / HTTP/1.1\r\nHost: a\r\nBad Name: x\r\n\r\n", ParseError::InvalidHeaderName},
    {"empty field name", "GET / HTTP/1.1\r\nHost: a\r\n: x\r\n\r\n", ParseError::InvalidHeaderName},
    {"blank before colon", "GET / HTTP/1.1\r\nHost: a\r\nX-A : x\r\n\r\n", ParseError::InvalidHeaderName},
    {"byte above 0x7f in name", "GET / HTTP/1.1\r\nHost: a\r\nX\xc3\xa9: x\r\n\r\n", ParseError::InvalidHeaderName},
    {"control byte in value", "GET / HTTP/1.1\r\nHost: a\r\nX: a\x01" "b\r\n\r\n", ParseError::InvalidHeaderValue},
    {"NUL in value", "GET / HTTP/1.1\r\nHost: a\r\nX: a\0b\r\n\r\n"sv, ParseError::InvalidHeaderValue},
    {"DEL in value", "GET / HTTP/1.1\r\nHost: a\r\nX: a\x7f\r\n\r\n", ParseError::InvalidHeaderValue},
    {"bare CR in value", "GET / HTTP/1.1\r\nHost: a\r\nX: a\rb\r\n\r\n", ParseError::InvalidHeaderValue},
    {"CR CR LF", "GET / HTTP/1.1\r\nHost: a\r\nX: a\r\r\n\r\n", ParseError::InvalidHeaderValue},
    // When several faults meet, the first in this order wins.
    {"bad field line before transfer coding",
     "POST / HTTP/1.1\r\nTransfer-Encoding: gzip\r\nHost: a\r\nnocolon\r\n\r\n", ParseError::Malformed},
    {"two Hosts before transfer coding",
     "POST / HTTP/1.1\r\nTransfer-Encoding: gzip\r\nHost: a\r\nHost: a\r\n\r\n", ParseError::Malformed},
    {"bad Content-Length before version",
     "GET / HTTP/3.0\r\nHost: a\r\nContent-Length: x\r\n\r\n", ParseError::Malformed},
    {"transfer coding before version",
     "POST / HTTP/2.0\r\nHost: a\r\nTransfer-Encoding: gzip\r\n\r\n", ParseError::UnsupportedTransferEncoding},
    {"version before missing Host", "GET / HTTP/2.0\r\n\r\n", ParseError::UnsupportedVersion},
    {"missing Host before bad name", "GET / HTTP/1.1\r\nHost : a\r\n\r\n", ParseError::MissingHost},
    {"malformed Host before bad name",
     "GET / HTTP/1.1\r\nBad Name: x\r\nHost: a b\r\n\r\n", ParseError::MalformedHost},
    {"malformed Host before bad value", "GET / HTTP/1.1\r\nHost: a\x01\r\n\r\n", ParseError::MalformedHost},
    {"bad name before bad value",
     "GET / HTTP/1.1\r\nHost: a\r\nX: \x01\r\nBad Name: x\r\n\r\n", ParseError::InvalidHeaderName},
};
// clang-format on

TEST(ParseRequest, RejectsEachFaultWithItsOwnError) {
    for (const RejectCase& c : rejectCases) {
        SCOPED_TRACE(c.name);
        // Hands over the whole head in one call, so a fault found only at the blank line and one
        // found in the first line are both reported at once.
        ParseResult result = parseAtOnce(c.head);
        ASSERT_TRUE(std::holds_alternative<ParseError>(result)) << describe(result);
        EXPECT_EQ(std::get<ParseError>(result), c.want);
    }
}

// Runs the rows above byte by byte. The first verdict other than NeedMore must already be the
// final error, so the parser may not report a fault early if a later line could bring one that
// ranks higher. With "Host : a" the bad name must wait, because the finished head has no Host and
// MissingHost wins.
TEST(ParseRequest, GivesTheSameVerdictWhenTheHeadTrickles) {
    for (const RejectCase& c : rejectCases) {
        SCOPED_TRACE(c.name);
        ParseResult result = parseTrickled(c.head);
        ASSERT_TRUE(std::holds_alternative<ParseError>(result)) << describe(result);
        EXPECT_EQ(std::get<ParseError>(result), c.want);
    }
}

// A client that sends a broken line gets its 400 without having to finish the head; what needs
// the whole head (the version, duplicate fields) waits for it.
TEST(ParseRequest, ReportsALineFaultOnceTheLineIsComplete) {
    // No row contains the blank line that would end the head. `isFault` says whether the parser
    // must answer Malformed already or still has to ask for more.
    struct Case {
        const char* name;
        std::string_view bytes;
        bool isFault;
    };
    // clang-format off
    const Case cases[] = {
        {"bad request line", "garbage\r\n", true},
        {"bad request line, bare LF", "garbage\n", true},
        {"bad target", "GET /%zz HTTP/1.1\r\n", true},
        {"field line without colon", "GET / HTTP/1.1\r\nHost: a\r\nnocolon\r\n", true},
        {"folded field", "GET / HTTP/1.1\r\nHost: a\r\n\tb\r\n", true},
        {"request line not yet ended", "garbage", false},
        {"version waits for the head", "GET / HTTP/2.0\r\n", false},
        {"two Hosts wait for the head", "GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n", false},
        {"bad length waits for the head", "GET / HTTP/1.1\r\nHost: a\r\nContent-Length: x\r\n", false},
        {"two lengths wait for the head",
         "GET / HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n", false},
        {"bad name waits for the head", "GET / HTTP/1.1\r\nBad Name: a\r\n", false},
    };
    // clang-format on
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Line by line as it trickles in, and all of it in one read.
        for (const ParseResult& result : {parseTrickled(c.bytes), parseAtOnce(c.bytes)}) {
            if (c.isFault) {
                ASSERT_TRUE(std::holds_alternative<ParseError>(result)) << describe(result);
                EXPECT_EQ(std::get<ParseError>(result), ParseError::Malformed);
            } else {
                // parseTrickled gives NeedMore only if each prefix gave it, so this also proves
                // that no shorter prefix was refused.
                EXPECT_TRUE(std::holds_alternative<NeedMore>(result)) << describe(result);
            }
        }
    }
}

// Two requests in one buffer: the first ends its lines with CRLF, the second with bare LF. Each
// parse must stop at its own blank line, and `headLength` is how far the caller moves on.
TEST(ParseRequest, PipelinedRequestStartsAtHeadLength) {
    const std::string_view bytes = "GET /first HTTP/1.1\r\nHost: a\r\n\r\n"
                                   "GET /second HTTP/1.1\nHost: b\n\n";
    std::size_t scanned = 0;
    ParseResult first = parseRequest(bytes, scanned);
    ASSERT_TRUE(std::holds_alternative<Request>(first)) << describe(first);
    EXPECT_EQ(std::get<Request>(first).target, "/first");
    const std::size_t headLength = std::get<Request>(first).headLength;
    EXPECT_EQ(headLength, 32u);

    // The offset counts from the start of the buffer that is passed in. The second call passes a
    // buffer that starts 32 bytes later, so the old value means nothing there.
    scanned = 0;
    ParseResult second = parseRequest(bytes.substr(headLength), scanned);
    ASSERT_TRUE(std::holds_alternative<Request>(second)) << describe(second);
    EXPECT_EQ(std::get<Request>(second).target, "/second");
    EXPECT_EQ(std::get<Request>(second).host, "b");
    // The second head is 30 bytes with its one-byte line ends, and 32 + 30 is the full 62, so no
    // byte is lost or counted twice.
    EXPECT_EQ(headLength + std::get<Request>(second).headLength, bytes.size());
}

// The preface's own head ends at its first blank line; the frame bytes after it are left to
// the caller, which closes the connection.
TEST(ParseRequest, TakesThePrefaceAsARequestForAsterisk) {
    const std::string_view preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
    ParseResult result = parseAtOnce(preface);
    ASSERT_TRUE(std::holds_alternative<Request>(result)) << describe(result);
    const Request& request = std::get<Request>(result);
    EXPECT_TRUE(request.isPreface);
    // 14 bytes of request line plus two CRLF pairs make 18. The "SM" part, 6 more bytes, stays
    // outside the head.
    EXPECT_EQ(request.headLength, 18u);
}

// Builds a valid head of exactly `size` bytes by padding one field value. The fixed parts take 32
// and 4 bytes, so `size` must be at least 36, or the unsigned subtraction wraps. A size of 40
// gives four 'p's.
std::string headOfSize(std::size_t size) {
    const std::string start = "GET / HTTP/1.1\r\nHost: a\r\nX-Pad: ";
    const std::string end = "\r\n\r\n";
    return start + std::string(size - start.size() - end.size(), 'p') + end;
}

// A head may take up to maxHeadBytes bytes, blank line included. The verdict needs no more than
// that many bytes, and a search resumed after a prefix reaches the same one; a fault inside the
// limit is reported as such, however much follows it.
TEST(ParseRequest, ReadsHeadsUpToTheLimitAndNoFurther) {
    const struct {
        const char* name;
        // Owns its bytes, as these heads are built at run time. The array lives through the whole
        // loop, so views into a row stay valid while its verdicts are checked.
        std::string bytes;
        std::optional<ParseError> fault; // none: a request whose head is maxHeadBytes long
    } cases[] = {
        {"head of exactly the limit", headOfSize(maxHeadBytes), std::nullopt},
        {"the same with the next request behind it",
         headOfSize(maxHeadBytes) + "GET / HTTP/1.1\r\n", std::nullopt},
        {"head one byte over", headOfSize(maxHeadBytes + 1), ParseError::HeaderTooLarge},
        {"a line without end", std::string(maxHeadBytes, 'a'), ParseError::HeaderTooLarge},
        {"a line fault within the limit",
         "GET / HTTP/1.1\r\nnocolon\r\n" + std::string(maxHeadBytes, 'a'), ParseError::Malformed},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // An ASSERT inside the lambda returns only from the lambda, so a wrong verdict for the
        // whole input does not stop the check with a prefix that follows.
        const auto expectVerdict = [&](const ParseResult& result) {
            if (c.fault) {
                ASSERT_TRUE(std::holds_alternative<ParseError>(result)) << describe(result);
                EXPECT_EQ(std::get<ParseError>(result), *c.fault);
            } else {
                ASSERT_TRUE(std::holds_alternative<Request>(result)) << describe(result);
                EXPECT_EQ(std::get<Request>(result).headLength, maxHeadBytes);
            }
        };
        expectVerdict(parseAtOnce(c.bytes));
        const std::string_view bytes = c.bytes;
        std::size_t scanned = 0;
        // One byte short of the limit. The heads that reach the limit or pass it are still open
        // here and give NeedMore, while the row with "nocolon" already has its verdict, since its
        // broken line ends at byte 25.
        const ParseResult prefix = parseRequest(bytes.substr(0, maxHeadBytes - 1), scanned);
        if (std::holds_alternative<NeedMore>(prefix)) {
            // Adds only the one byte that reaches the limit. For the head that is one byte over,
            // the parser must therefore answer HeaderTooLarge without seeing the last byte,
            // because waiting for it would mean buffering past the limit.
            expectVerdict(parseRequest(bytes.substr(0, maxHeadBytes), scanned));
        } else {
            // A verdict other than NeedMore is final, so the prefix must already carry the
            // expected fault and no second call is made.
            expectVerdict(prefix);
        }
    }
}

// A head with more field lines than a browser sends is read whole, the fields after the first
// hundred included.
TEST(ParseRequest, ReadsEveryFieldOfAHeadWithManyLines) {
    std::string head = "GET / HTTP/1.1\r\n";
    for (int i = 0; i < 300; ++i)
        head += "X-Field: " + std::to_string(i) + "\r\n";
    // Host and Connection come after the 300 filler lines on purpose. A reader that stopped early
    // would miss them, and the result would be MissingHost or a request without `wantsClose`. The
    // head comes to 4136 bytes, which must stay within maxHeadBytes for this test to mean
    // anything.
    head += "Host: a\r\nConnection: close\r\n\r\n";
    const ParseResult result = parseAtOnce(head);
    ASSERT_TRUE(std::holds_alternative<Request>(result)) << describe(result);
    expectFields(std::get<Request>(result), {.wantsClose = true});
    EXPECT_EQ(std::get<Request>(result).headLength, head.size());
}

} // namespace

namespace {

// Stricter than ==, since equal text at two places in a head does not count as the same. Two empty
// views also differ if they point to different places, so both readers must agree on where an
// empty field lies.
bool sameView(std::string_view a, std::string_view b) {
    return a.data() == b.data() && a.size() == b.size();
}

// Both requests must come from the same buffer, because the views are compared by address. Parsing
// two equal copies of a head would fail here.
void expectSameRequest(const Request& quick, const Request& any) {
    EXPECT_TRUE(sameView(quick.method, any.method));
    EXPECT_TRUE(sameView(quick.target, any.target));
    EXPECT_TRUE(sameView(quick.rawPath, any.rawPath));
    EXPECT_TRUE(sameView(quick.query, any.query));
    EXPECT_EQ(quick.hasQuery, any.hasQuery);
    EXPECT_EQ(quick.major, any.major);
    EXPECT_EQ(quick.minor, any.minor);
    EXPECT_TRUE(sameView(quick.host, any.host));
    EXPECT_EQ(quick.hasHost, any.hasHost);
    EXPECT_EQ(quick.framing, any.framing);
    EXPECT_EQ(quick.contentLength, any.contentLength);
    EXPECT_EQ(quick.wantsClose, any.wantsClose);
    EXPECT_EQ(quick.wantsKeepAlive, any.wantsKeepAlive);
    EXPECT_EQ(quick.mustClose, any.mustClose);
    EXPECT_EQ(quick.expect, any.expect);
    EXPECT_TRUE(sameView(quick.head, any.head));
    EXPECT_EQ(quick.headLength, any.headLength);
}

// A browser's head: its field lines cross 64-byte blocks, as do a name longer than 16 bytes with
// an underscore in it and a value longer than 64. A padding line ends with its CR at `crAt`,
// counted from the first field line, and `after` follows it: the blank line on the last byte of
// a block, say, or another field line after a CRLF that spans two blocks.
std::string browserLikeHead(std::size_t crAt, std::string_view after) {
    // The lines up to and including "X-Pad: " take 157 bytes, so `crAt` may not be smaller, or the
    // padding length below wraps.
    std::string fields = "Host: example.com\r\nUpgrade-Insecure_Requests: 1\r\n"
                         "User-Agent: Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 "
                         "(KHTML, like Gecko) Chrome/131.0.0.0\r\nX-Pad: ";
    // The padding puts the CR at offset `crAt`. With 189 there are 32 'p's, the LF is at 190 and
    // the blank line's CR at 191, the last byte of the third block. With 191 the CR itself is on
    // that byte and its LF opens the next block.
    fields += std::string(crAt - fields.size(), 'p') + "\r\n";
    fields += after;
    // The request line goes in front only now, so its 17 bytes do not count towards `crAt`.
    return "GET /x HTTP/1.1\r\n" + fields;
}

} // namespace

// Ordinary heads are read in one quick pass, anything else the general way. Wherever the quick
// pass answers, its answer must be the general one's: here for every head one byte away from
// an ordinary one, with the bytes that each part of the grammar turns on.
TEST(ParseRequest, ReadsOrdinaryHeadsQuicklyWithTheSameVerdict) {
    const std::string heads[] = {
        "GET /abc?q=1%41 HTTP/1.1\r\nHost: example.com:8080\r\nUser-Agent: curl/7.88.1\r\n"
        "Accept: */*\r\nConnection: keep-alive, close\r\n\r\n",
        "POST /%2e/x HTTP/1.0\r\nhost:  h  \r\nContent-Length: 12\r\nExpect: 100-continue\r\n"
        "Transfer-Encoding: chunked\r\nX-Long-Field-Name: long value\r\n\r\n",
        browserLikeHead(3 * 64 - 3, "\r\n"),
        browserLikeHead(3 * 64 - 1, "Accept: */*\r\n\r\n"),
        // Names of 15 and 16 letters, the longest that are read in one step, then a value just
        // as long.
        "GET / HTTP/1.1\r\nHost: h\r\nAccept-Language: en\r\nsec-ch-ua-mobile: ?0\r\n"
        "Sec-Fetch-Origin:sec-ch-ua-mobile\r\n\r\n",
    };
    // The length is given by hand because the first byte is NUL, and a view made from the bare
    // pointer would be empty. Whoever adds or removes a byte must change the 35 as well.
    constexpr std::string_view swaps = {"\0\t\n\r :%?/\x7f\x80\xffHh0,\"()@[]{}\\;<=>|~`^!\x1f", 35};
    // Counts how often the quick pass gave an answer, as comparisons are skipped when it gives
    // none.
    std::size_t quickAnswers = 0;
    for (const std::string_view head : heads) {
        Request asGiven;
        // The unchanged head has to be one that the quick pass takes. Otherwise its neighbours
        // would mostly be declined and the comparison below would test little.
        ASSERT_TRUE(http::detail::parseOrdinaryHead(head, asGiven)) << head; // read quickly
        // Runs one past the last byte: at that position a swap byte is appended after the blank
        // line, where it belongs to whatever follows and must not change the verdict.
        for (std::size_t at = 0; at <= head.size(); ++at) {
            // Each position gets 36 variants, one for each of the 35 swap bytes and a last one
            // that removes the byte.
            for (std::size_t swap = 0; swap <= swaps.size(); ++swap) {
                // A fresh copy for each variant keeps the changes from adding up, so each input
                // differs from an ordinary head by at most one byte.
                std::string bytes(head);
                if (swap == swaps.size()) {
                    bytes.erase(at, 1); // a byte missing, or none when `at` is the end
                } else if (at < bytes.size()) {
                    bytes[at] = swaps[swap];
                } else {
                    bytes.push_back(swaps[swap]);
                }
                SCOPED_TRACE(::testing::PrintToString(bytes));
                Request quick;
                const auto quickOutcome = http::detail::parseOrdinaryHead(bytes, quick);
                // An empty result means that the quick pass leaves this head to the general
                // reader. That is allowed for any input, so there is nothing to compare.
                if (!quickOutcome) continue;
                ++quickAnswers;
                Request any;
                const http::ParseOutcome anyOutcome = http::detail::parseAnyHead(bytes, any);
                // Compares the whole outcome, so a quick answer that is a fault must match the
                // general reader's as well.
                ASSERT_TRUE(*quickOutcome == anyOutcome);
                // The fields are compared only for a parsed head. Both readers were given the same
                // `bytes`, which is what the comparison by address needs.
                if (anyOutcome.isParsed()) expectSameRequest(quick, any);
            }
        }
    }
    // Most one-byte changes still leave an ordinary head: the quick pass must have answered.
    EXPECT_GT(quickAnswers, 1000u);

    // A tab or a byte past ASCII in a value is valid, but left to the general reader.
    for (const std::string_view head :
         {"GET / HTTP/1.1\r\nHost:\th\t\r\n\r\n", "GET / HTTP/1.1\r\nHost: h\r\nX: \xc3\xa9t\xc3\xa9\r\n\r\n"}) {
        SCOPED_TRACE(::testing::PrintToString(head));
        Request request;
        // Declining is a matter of speed, not a fault: the call to parseRequest below must still
        // accept the same bytes.
        EXPECT_FALSE(http::detail::parseOrdinaryHead(head, request));
        std::size_t scanned = 0;
        // This overload fills the request it is given and returns the outcome separately, unlike
        // the two-argument form, which returns both in one variant.
        EXPECT_TRUE(http::parseRequest(head, scanned, request).isParsed());
        // In the first head the value is "\th\t", so the general reader must strip tabs as well as
        // spaces around it.
        EXPECT_EQ(request.host, "h");
    }
}
