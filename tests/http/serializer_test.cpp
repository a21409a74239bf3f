/*
 * Checks the bytes that http::appendReply makes from a filled ReplyWriter, mostly by comparing the
 * whole reply. A ReplyShape tells it the protocol version, whether to leave out the body, the
 * framing and the Connection value; chooseFrame, tested apart, picks the framing. Tests that go
 * through serialize use the clock's date and mask it, while the cache test passes its own second
 * to appendReply so that the date is fixed.
 */
#include "http/http_date.hpp"
#include "http/serializer.hpp"

#include "http/reply.hpp"

#include <algorithm>
#include <array>
#include <gtest/gtest.h>
#include <string>

namespace {

using http::BodyFrame;

const http::Request& get() {
    static const http::Request request = [] {
        http::Request r;
        r.method = "GET";
        return r;
    }();
    return request;
}

std::string serialize(const http::ReplyWriter& w, http::ReplyShape shape) {
    http::ReplyCache cache;
    std::string out;
    http::appendReply(out, w, shape, cache);
    const std::size_t date = out.find("Date: ");
    // 6 is the length of "Date: " and 29 that of the fixed-width HTTP date, so the value is
    // replaced and the line end after it is kept.
    if (date != std::string::npos) out.replace(date + 6, 29, "<date>");
    return out;
}

// The head does not depend on the order in which a handler set its fields, and the server's own
// framing fields follow the handler's. A redirect comes out as users see it.
TEST(Serializer, HeadIsTheSameWhateverOrderTheHandlerSetItsFieldsIn) {
    std::array<std::pair<std::string_view, std::string_view>, 4> fields{{
        {"Content-Type", "text/html; charset=utf-8"},
        {"Location", "https://www.example.org/"},
        {"x-extra", "1"},
        {"X-Content-Type-Options", "nosniff"},
    }};
    // next_permutation returns false after the last order in sorting sequence, so starting from
    // the sorted one makes the loop run through all 24.
    std::sort(fields.begin(), fields.end());
    std::string first;
    do {
        http::ReplyWriter w;
        for (const auto& [name, value] : fields)
            w.setField(name, value);
        w.writeHeader(302);
        w.write("<a href=\"https://www.example.org/\">Found</a>.\n\n");
        const std::string head = serialize(w, {false, false, BodyFrame::ContentLength, "close"});
        if (first.empty()) first = head;
        EXPECT_EQ(head, first);
    } while (std::next_permutation(fields.begin(), fields.end()));
    const std::size_t date = first.find("\r\nDate: ");
    for (const std::string_view own : {"Date: ", "Content-Length: ", "Connection: "})
        EXPECT_GE(first.find(own), date) << own;
    for (const std::string_view handlers :
         {"Content-Type: ", "Location: ", "x-extra: ", "X-Content"})
        EXPECT_LT(first.find(handlers), date) << handlers;

    http::ReplyWriter redirect;
    http::RedirectBuffers buffers;
    http::redirectReply(redirect, get(), "https://www.example.org/", 302, buffers);
    // 47 counts the body: 9 bytes up to the URL, 24 of URL, 2 to end the tag, then "Found</a>."
    // with 10 and two line feeds.
    EXPECT_EQ(serialize(redirect, {false, false, BodyFrame::ContentLength, ""}),
              "HTTP/1.1 302 Found\r\nContent-Type: text/html; charset=utf-8\r\n"
              "Location: https://www.example.org/\r\nDate: <date>\r\nContent-Length: 47\r\n\r\n"
              "<a href=\"https://www.example.org/\">Found</a>.\n\n");
}

TEST(Serializer, NoFieldValueCanSplitTheHead) {
    http::ReplyWriter w;
    // Each CR or LF becomes one space, so the CR LF after "/a" leaves two and "Set-Cookie" stays
    // inside the Location value. Passed through, it would start a header line of its own.
    w.setField("Location", "/a\r\nSet-Cookie: x=1\nY: \r");
    w.writeHeader(302);
    EXPECT_EQ(serialize(w, {false, true, BodyFrame::None, ""}),
              "HTTP/1.1 302 Found\r\nLocation: /a  Set-Cookie: x=1 Y:  \r\nDate: <date>\r\n\r\n");
}

TEST(Serializer, ChoosesTheFrameFromSizeVersionAndMethod) {
    http::ReplyWriter small, large, empty, notModified;
    small.write(std::string(http::maxBufferedBody, 'a'));
    large.write(std::string(http::maxBufferedBody + 1, 'a'));
    empty.writeHeader(302);
    notModified.writeHeader(304);
    // clang-format off
    const struct { const char* name; const http::ReplyWriter& w; bool isHead, http11;
                   BodyFrame want; } cases[] = {
        {"2048 bytes",          small,       false, true,  BodyFrame::ContentLength},
        {"2049 bytes, 1.1",     large,       false, true,  BodyFrame::Chunked},
        {"2049 bytes, 1.0",     large,       false, false, BodyFrame::UntilClose},
        {"2049 bytes, HEAD",    large,       true,  true,  BodyFrame::None},
        {"nothing written",     empty,       false, true,  BodyFrame::ContentLength},
        {"nothing, HEAD",       empty,       true,  true,  BodyFrame::None},
        {"written, HEAD",       small,       true,  true,  BodyFrame::ContentLength},
        {"304 has no body",     notModified, false, true,  BodyFrame::None},
    };
    // clang-format on
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Over the limit the body is chunked, or in HTTP/1.0, which has no chunks, ends with the
        // connection. For HEAD the length is given where a small body was written, and left out
        // where nothing was or the body is too large. The last argument is true for HTTP/1.1, the
        // reverse of the first flag of ReplyShape.
        EXPECT_EQ(http::chooseFrame(c.w, c.isHead, c.http11), c.want);
    }
}

TEST(Serializer, ChunksALargeBodyAndKeepsHeadRepliesBodiless) {
    http::ReplyWriter w;
    w.write(std::string(3000, 'b'));
    // The body goes out as one chunk with its size in hexadecimal, 3000 = 0xbb8, then the zero
    // chunk that ends it.
    const std::string chunked = serialize(w, {false, false, BodyFrame::Chunked, ""});
    EXPECT_EQ(chunked,
              "HTTP/1.1 200 OK\r\nDate: <date>\r\nTransfer-Encoding: chunked\r\n\r\nbb8\r\n" +
                  std::string(3000, 'b') + "\r\n0\r\n\r\n");
    http::ReplyWriter head;
    head.write("short code not found\n");
    // HEAD announces the 21 bytes that were written but sends none of them.
    EXPECT_EQ(serialize(head, {true, true, BodyFrame::ContentLength, "keep-alive"}),
              "HTTP/1.0 200 OK\r\nDate: <date>\r\nContent-Length: 21\r\n"
              "Connection: keep-alive\r\n\r\n");
}

http::ReplyWriter makeWriter(int status, std::string_view location, std::string_view body) {
    http::ReplyWriter w;
    w.setField("Location", location);
    w.writeHeader(status);
    w.write(body);
    return w;
}

// The cache keeps the last reply and copies it for an identical one: every case follows the
// same base reply in one cache, and must still get exactly its own bytes, both when framed and
// when repeated.
TEST(Serializer, RepeatsAReplyOnlyForTheSameWriterShapeAndSecond) {
    constexpr std::time_t second = 784111777;
    const std::string date = "Date: Sun, 06 Nov 1994 08:49:37 GMT\r\n";
    const std::string nextDate = "Date: Sun, 06 Nov 1994 08:49:38 GMT\r\n";
    const std::string found = "HTTP/1.1 302 Found\r\nLocation: /a\r\n";
    const http::ReplyShape plain{false, false, BodyFrame::ContentLength, ""};
    struct Case {
        const char* name;
        int status;
        std::string_view location, body;
        http::ReplyShape shape;
        std::time_t second;
        std::string want;
    };
    // clang-format off
    const Case cases[] = {
        {"the same reply", 302, "/a", "hi\n", plain, second,
         found + date + "Content-Length: 3\r\n\r\nhi\n"},
        {"the next second", 302, "/a", "hi\n", plain, second + 1,
         found + nextDate + "Content-Length: 3\r\n\r\nhi\n"},
        {"HTTP/1.0", 302, "/a", "hi\n", {true, false, BodyFrame::ContentLength, ""}, second,
         "HTTP/1.0 302 Found\r\nLocation: /a\r\n" + date + "Content-Length: 3\r\n\r\nhi\n"},
        {"HEAD", 302, "/a", "hi\n", {false, true, BodyFrame::ContentLength, ""}, second,
         found + date + "Content-Length: 3\r\n\r\n"},
        {"closing", 302, "/a", "hi\n", {false, false, BodyFrame::ContentLength, "close"}, second,
         found + date + "Content-Length: 3\r\nConnection: close\r\n\r\nhi\n"},
        {"HTTP/1.0 kept alive", 302, "/a", "hi\n",
         {true, false, BodyFrame::ContentLength, "keep-alive"}, second,
         "HTTP/1.0 302 Found\r\nLocation: /a\r\n" + date +
             "Content-Length: 3\r\nConnection: keep-alive\r\n\r\nhi\n"},
        {"chunked", 302, "/a", "hi\n", {false, false, BodyFrame::Chunked, ""}, second,
         found + date + "Transfer-Encoding: chunked\r\n\r\n3\r\nhi\n\r\n0\r\n\r\n"},
        {"another status", 301, "/a", "hi\n", plain, second,
         "HTTP/1.1 301 Moved Permanently\r\nLocation: /a\r\n" + date +
             "Content-Length: 3\r\n\r\nhi\n"},
        {"another field value", 302, "/b", "hi\n", plain, second,
         "HTTP/1.1 302 Found\r\nLocation: /b\r\n" + date + "Content-Length: 3\r\n\r\nhi\n"},
        {"another body", 302, "/a", "ho!\n", plain, second,
         found + date + "Content-Length: 4\r\n\r\nho!\n"},
    };
    // clang-format on
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A cache for each case, primed with the base reply, so that the first round meets that
        // reply in it. The "another field value" row differs from the base in a single byte, "/b"
        // for "/a", which a comparison of lengths would miss.
        http::ReplyCache cache;
        std::string base;
        http::appendReply(base, makeWriter(302, "/a", "hi\n"), plain, second, cache);
        // In the first round a row that differs from the base has to be framed anew; the second
        // round then asks for the same reply again and can be copied from the cache.
        for (const char* round : {"framed", "repeated"}) {
            SCOPED_TRACE(round);
            // Text already in the output must stay in front, and must not be kept in the cache
            // along with the reply.
            std::string out = "prior";
            http::appendReply(out, makeWriter(c.status, c.location, c.body), c.shape, c.second,
                              cache);
            EXPECT_EQ(out, "prior" + c.want);
        }
    }
}

TEST(HttpDate, FormatsIMFFixdateInUTC) {
    // The formatted date fills all 29 characters, which leaves no room for a terminating null, so
    // the views below are given the length.
    char out[29];
    http::formatHttpDate(784111777, out); // RFC 9110's example instant
    EXPECT_EQ(std::string_view(out, 29), "Sun, 06 Nov 1994 08:49:37 GMT");
    http::formatHttpDate(1772323200, out); // the day after 28 February in a common year
    EXPECT_EQ(std::string_view(out, 29), "Sun, 01 Mar 2026 00:00:00 GMT");
    // Leap day of a century year: 2000 divides by 400 and so has a 29 February.
    http::formatHttpDate(951782400, out);
    EXPECT_EQ(std::string_view(out, 29), "Tue, 29 Feb 2000 00:00:00 GMT");
}

} // namespace
