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

std::string serialize(const http::ResponseWriter& w, http::ReplyShape shape) {
    std::string out;
    http::appendReply(out, w, shape);
    const std::size_t date = out.find("Date: ");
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
    std::sort(fields.begin(), fields.end());
    std::string first;
    do {
        http::ResponseWriter w;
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

    http::ResponseWriter redirect;
    http::redirectReply(redirect, get(), "https://www.example.org/", 302);
    EXPECT_EQ(serialize(redirect, {false, false, BodyFrame::ContentLength, ""}),
              "HTTP/1.1 302 Found\r\nContent-Type: text/html; charset=utf-8\r\n"
              "Location: https://www.example.org/\r\nDate: <date>\r\nContent-Length: 47\r\n\r\n"
              "<a href=\"https://www.example.org/\">Found</a>.\n\n");
}

TEST(Serializer, NoFieldValueCanSplitTheHead) {
    http::ResponseWriter w;
    w.setField("Location", "/a\r\nSet-Cookie: x=1\nY: \r");
    w.writeHeader(302);
    EXPECT_EQ(serialize(w, {false, true, BodyFrame::None, ""}),
              "HTTP/1.1 302 Found\r\nLocation: /a  Set-Cookie: x=1 Y:  \r\nDate: <date>\r\n\r\n");
}

TEST(Serializer, ChoosesTheFrameFromSizeVersionAndMethod) {
    http::ResponseWriter small, large, empty, notModified;
    small.write(std::string(http::maxBufferedBody, 'a'));
    large.write(std::string(http::maxBufferedBody + 1, 'a'));
    empty.writeHeader(302);
    notModified.writeHeader(304);
    // clang-format off
    const struct { const char* name; const http::ResponseWriter& w; bool isHead, http11;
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
        EXPECT_EQ(http::chooseFrame(c.w, c.isHead, c.http11), c.want);
    }
}

TEST(Serializer, ChunksALargeBodyAndKeepsHeadRepliesBodiless) {
    http::ResponseWriter w;
    w.write(std::string(3000, 'b'));
    const std::string chunked = serialize(w, {false, false, BodyFrame::Chunked, ""});
    EXPECT_EQ(chunked,
              "HTTP/1.1 200 OK\r\nDate: <date>\r\nTransfer-Encoding: chunked\r\n\r\nbb8\r\n" +
                  std::string(3000, 'b') + "\r\n0\r\n\r\n");
    http::ResponseWriter head;
    head.write("short code not found\n");
    EXPECT_EQ(serialize(head, {true, true, BodyFrame::ContentLength, "keep-alive"}),
              "HTTP/1.0 200 OK\r\nDate: <date>\r\nContent-Length: 21\r\n"
              "Connection: keep-alive\r\n\r\n");
}

TEST(HttpDate, FormatsIMFFixdateInUTC) {
    char out[29];
    http::formatHttpDate(784111777, out); // RFC 9110's example instant
    EXPECT_EQ(std::string_view(out, 29), "Sun, 06 Nov 1994 08:49:37 GMT");
    http::formatHttpDate(1772323200, out); // the day after 28 February in a common year
    EXPECT_EQ(std::string_view(out, 29), "Sun, 01 Mar 2026 00:00:00 GMT");
    http::formatHttpDate(951782400, out);
    EXPECT_EQ(std::string_view(out, 29), "Tue, 29 Feb 2000 00:00:00 GMT");
}

} // namespace
