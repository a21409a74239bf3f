/*
 * Checks what errorReply and redirectReply leave in a ReplyWriter, and which phrases statusText
 * gives. Requests are built by hand, so no parser or connection takes part: a test passes a method
 * and a path, lets the reply function fill the writer, then reads back the status, fields, body
 * and number of body writes. Redirects also take a RedirectBuffers that lives on from one call to
 * the next, and a writer can be used again after reset(). Several tests run their rows over the
 * same buffers or writers, so the order of those rows is part of what they check.
 */
#include "http/reply.hpp"

#include "http/status.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Gives rawPath and path the same text, with no decoding between them. Everything else keeps the
// defaults of Request, since the redirect tests vary a request by method and path alone.
http::Request makeRequest(std::string_view method, std::string_view path = "/") {
    http::Request r;
    r.method = method;
    r.rawPath = path;
    r.path = path;
    return r;
}

// Lists the names in the writer's own order, so one comparison shows which fields exist, that none
// is left over and how they are ordered.
std::vector<std::string> fieldNames(const http::ReplyWriter& w) {
    std::vector<std::string> names;
    for (std::size_t i = 0; i < w.fieldCount(); ++i)
        names.emplace_back(w.fieldAt(i).name);
    return names;
}

// The preset length of 99 would be wrong for the new body of 21 bytes, 20 of message and one line
// feed, so it must be gone. The unrelated X-Kept stays, ahead of the two fields added after it.
TEST(ErrorReply, ReplacesLengthAndWritesMessageLineOnce) {
    http::ReplyWriter w;
    w.setField("Content-Length", "99");
    w.setField("X-Kept", "1");
    http::errorReply(w, "short code not found", 404);
    EXPECT_EQ(w.status(), 404);
    EXPECT_EQ(fieldNames(w),
              (std::vector<std::string>{"X-Kept", "Content-Type", "X-Content-Type-Options"}));
    EXPECT_EQ(w.field("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(w.field("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(w.body(), "short code not found\n");
    // Message and line feed must go out together: two writes would leave the same body text and
    // pass the check above.
    EXPECT_EQ(w.bodyWrites(), 1u);
}

TEST(RedirectReply, FieldsAndBodyDependOnMethod) {
    http::RedirectBuffers buffers;
    struct Case {
        std::string_view method;
        // Empty means that the field must be absent, not that it is there with an empty value.
        std::string_view wantContentType;
        std::string_view wantBody;
    };
    // The ampersand of the target is escaped here because the href is HTML, while Location keeps
    // the plain one.
    const std::string_view anchor = "<a href=\"https://e.org/?a=1&amp;b\">Found</a>.\n\n";
    const Case cases[] = {
        {"GET", "text/html; charset=utf-8", anchor},
        {"HEAD", "text/html; charset=utf-8", ""},
        {"POST", "", ""},
        {"BREW", "", ""},
        {"get", "", ""}, // methods are case-sensitive
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.method);
        http::ReplyWriter w;
        http::redirectReply(w, makeRequest(c.method), "https://e.org/?a=1&b", 302, buffers);
        EXPECT_EQ(w.status(), 302);
        EXPECT_EQ(w.field("Location"), "https://e.org/?a=1&b");
        // field() gives an empty string for a missing field, so this check is what tells absent
        // from empty.
        EXPECT_EQ(w.hasField("Content-Type"), !c.wantContentType.empty());
        EXPECT_EQ(w.field("Content-Type"), c.wantContentType);
        EXPECT_EQ(w.body(), c.wantBody);
        EXPECT_EQ(w.bodyWrites(), c.wantBody.empty() ? 0u : 1u);
    }
}

// The two outputs escape different things from one target. Location turns the bytes c3 a9 into
// %c3%a9 and leaves quotes, angle brackets, the blank and the %41 as they are. The href keeps the
// raw bytes and escapes the markup, so neither can be made from the other's result.
TEST(RedirectReply, EscapesHighBytesInLocationAndMarkupInBody) {
    http::RedirectBuffers buffers;
    http::ReplyWriter w;
    http::redirectReply(w, makeRequest("GET"), "https://e.org/caf\xc3\xa9?q=<'\"> %41", 301,
                        buffers);
    EXPECT_EQ(w.field("Location"), "https://e.org/caf%c3%a9?q=<'\"> %41");
    EXPECT_EQ(w.body(), "<a href=\"https://e.org/caf\xc3\xa9?q=&lt;&#39;&#34;&gt; %41\">"
                        "Moved Permanently</a>.\n\n");
}

// Escaping is done once per target and kept for the next request: each redirect in turn must
// carry its own target, whatever came before it.
TEST(RedirectReply, EachRedirectCarriesItsOwnTargetAfterAnother) {
    http::RedirectBuffers buffers; // one thread's, kept from each redirect to the next
    // clang-format off
    const struct { std::string_view requestPath, target, wantLocation, wantHref; } cases[] = {
        {"/", "https://e.org/a&b",      "https://e.org/a&b",       "https://e.org/a&amp;b"},
        {"/", "https://e.org/caf\xc3\xa9", "https://e.org/caf%c3%a9", "https://e.org/caf\xc3\xa9"},
        {"/", "https://e.org/a&b",      "https://e.org/a&b",       "https://e.org/a&amp;b"},
        {"/", "https://e.org/a",        "https://e.org/a",         "https://e.org/a"},
        {"/d/e", "c?x=<",               "/d/c?x=<",                "/d/c?x=&lt;"},
        {"/f/g", "c?x=<",               "/f/c?x=<",                "/f/c?x=&lt;"},
    };
    // clang-format on
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        // A fresh writer each round, so that the buffers are the one thing carried over.
        http::ReplyWriter w;
        // The fourth target is the start of the third, so a stale tail of "&b" would show. The
        // last two rows send the same "c?x=<" from /d/e and /f/g: a result kept by target text
        // alone would answer /d/c again where /f/c is due.
        http::redirectReply(w, makeRequest("GET", c.requestPath), c.target, 302, buffers);
        EXPECT_EQ(w.field("Location"), c.wantLocation);
        EXPECT_EQ(w.body(), "<a href=\"" + std::string(c.wantHref) + "\">Found</a>.\n\n");
    }
}

// A writer reused from one request to the next takes a redirect it just made back rather than
// write it again. Whatever came between, each reply must be the one a fresh writer would make:
// here two writers share one thread's buffers, and a handler sometimes adds a field after the
// redirect.
TEST(RedirectReply, AReplyTakenBackIsTheOneThatWouldBeWritten) {
    http::RedirectBuffers buffers;
    http::ReplyWriter writers[2];
    // clang-format off
    const struct { int writer; std::string_view method, path, target; int status; bool addsField; } steps[] = {
        {0, "GET", "/", "https://e.org/a", 302, false},
        {0, "GET", "/", "https://e.org/a", 302, false},
        {0, "GET", "/", "https://e.org/a", 302, true},
        {0, "GET", "/", "https://e.org/a", 302, false},
        {0, "GET", "/", "https://e.org/a", 302, false},
        {0, "HEAD", "/", "https://e.org/a", 302, false},
        {0, "GET", "/", "https://e.org/a", 301, false},
        {0, "GET", "/", "https://e.org/a", 302, false},
        {1, "GET", "/", "https://e.org/b", 302, false},
        {0, "GET", "/", "https://e.org/b", 302, false},
        {0, "GET", "/", "https://e.org/a", 302, false},
        {0, "GET", "/x/y", "z", 302, false},
        {0, "GET", "/v/w", "z", 302, false},
        {0, "GET", "/v/w", "z", 302, false},
        {1, "POST", "/", "https://e.org/a&b", 302, false},
        {1, "POST", "/", "https://e.org/a&b", 302, false},
    };
    // clang-format on
    for (std::size_t i = 0; i < std::size(steps); ++i) {
        const auto& step = steps[i];
        SCOPED_TRACE(i);
        const http::Request request = makeRequest(step.method, step.path);
        // In the ninth and tenth steps writer 1 redirects to /b, then writer 0 does too. The
        // shared buffers then hold /b while writer 0's own last reply was for /a, so neither may
        // be judged by the other.
        http::ReplyWriter& w = writers[step.writer];
        // Without this the Content-Type of the step before would still be set, and a preset one
        // keeps redirectReply from writing a body.
        w.reset();
        http::redirectReply(w, request, step.target, step.status, buffers);
        // Changes the writer after redirectReply has returned. The next step asks for the same
        // redirect and must not bring X-Added back with it.
        if (step.addsField) w.setField("X-Added", "1");

        http::ReplyWriter fresh;
        http::RedirectBuffers freshBuffers;
        http::redirectReply(fresh, request, step.target, step.status, freshBuffers);
        if (step.addsField) fresh.setField("X-Added", "1");
        EXPECT_TRUE(w == fresh) << w.field("Location") << " " << w.body();
        // Equality alone would also hold if both writers had the same wrong status.
        EXPECT_EQ(w.status(), step.status);
    }
}

// A caller that has chosen a content type keeps it, and gets no HTML body even for GET. Status and
// Location are set as usual.
TEST(RedirectReply, PresetContentTypeSuppressesBody) {
    http::RedirectBuffers buffers;
    http::ReplyWriter w;
    w.setField("Content-Type", "text/plain");
    http::redirectReply(w, makeRequest("GET"), "/x", 302, buffers);
    EXPECT_EQ(w.status(), 302);
    EXPECT_EQ(w.field("Location"), "/x");
    EXPECT_EQ(w.field("Content-Type"), "text/plain");
    EXPECT_EQ(w.bodyWrites(), 0u);
}

struct ResolveCase {
    const char* name;
    // Counts up to its last slash: "c" gives /a/c from /a/b but /a/b/c from /a/b/. An empty path
    // acts as "/".
    std::string_view requestPath;
    std::string_view target;
    // Same as the target when that is absolute or no URL reference. Otherwise the dots are
    // resolved in the path and the query is put back untouched.
    std::string_view wantLocation;
};

// clang-format off
const ResolveCase resolveCases[] = {
    {"sibling",                "/a/b",  "c",                "/a/c"},
    {"under a directory",      "/a/b/", "c",                "/a/b/c"},
    {"up with query",          "/a/b",  "../x?y=1",         "/x?y=1"},
    {"dot slash",              "/a/b",  "./",               "/a/"},
    {"empty target",           "/a/b",  "",                 "/a/"},
    {"query only",             "/a/b",  "?q=1",             "/a/?q=1"},
    {"final dot dropped",      "/a/b",  "c/.",              "/a/c"},
    {"final dot-dot",          "/a/b",  "c/..",             "/a"},
    {"above root",             "/a/b",  "../../../x",       "/x"},
    {"absolute path cleaned",  "/a/b",  "/x//y/./z/../",    "/x/y/"},
    {"query left alone",       "/a/b",  "/x/../y?p=/../q",  "/y?p=/../q"},
    {"empty request path",     "",      "c",                "/c"},
    {"empty authority",        "/a/b",  "//",               "/"},
    {"triple slash is a path", "/a/b",  "///x/../y",        "/y"},
    {"colon after first slash", "/a/b", "x/y:z",            "/a/x/y:z"},
    // Scheme or host: already absolute.
    {"scheme",                 "/a/b",  "https://e.org/a/../b", "https://e.org/a/../b"},
    {"scheme, no slashes",     "/a/b",  "mailto:x",         "mailto:x"},
    {"host",                   "/a/b",  "//e.org/a/../b",   "//e.org/a/../b"},
    {"host after userinfo",    "/a/b",  "//u@e.org/../b",   "//u@e.org/../b"},
    // Not a URL reference: sent as written.
    {"colon first",            "/a/b",  ":x/../y",          ":x/../y"},
    {"digit before colon",     "/a/b",  "1a:b/../c",        "1a:b/../c"},
    {"bad scheme character",   "/a/b",  "a_b:c/../d",       "a_b:c/../d"},
    {"control byte",           "/a/b",  "x/../\x01",        "x/../\x01"},
    {"delete byte",            "/a/b",  "x/../\x7f",        "x/../\x7f"},
    {"bad escape",             "/a/b",  "x/../%zz",         "x/../%zz"},
    {"cut escape",             "/a/b",  "x/../%4",          "x/../%4"},
    {"bare percent",           "/a/b",  "x/../%",           "x/../%"},
};
// clang-format on

TEST(RedirectReply, ResolvesTargetsWithNeitherSchemeNorHost) {
    // Shared by all rows, the first two of which send the same target from different request
    // paths.
    http::RedirectBuffers buffers;
    for (const ResolveCase& c : resolveCases) {
        SCOPED_TRACE(c.name);
        http::ReplyWriter w;
        http::redirectReply(w, makeRequest("HEAD", c.requestPath), c.target, 302, buffers);
        EXPECT_EQ(w.field("Location"), c.wantLocation);
    }
}

// Every status the server sends has its phrase on the status line; a code with no registered
// phrase gets none, and no phrase could break the status line.
TEST(StatusText, NamesEveryStatusTheServerSendsAndNoUnregisteredCode) {
    for (const int sent : {200, 301, 302, 400, 404, 417, 431, 501, 505}) {
        EXPECT_NE(http::statusText(sent), "") << sent;
    }
    // Covers codes below and above the three-digit classes, gaps between registered codes, and a
    // negative number.
    for (const int unknown : {0, 99, 299, 306, 419, 512, 600, 999, -302}) {
        EXPECT_EQ(http::statusText(unknown), "") << unknown;
    }
    for (int code = 100; code < 600; ++code) {
        const std::string_view phrase = http::statusText(code);
        if (phrase.empty()) continue;
        EXPECT_NE(phrase.front(), ' ') << code;
        EXPECT_NE(phrase.back(), ' ') << code;
        for (const char c : phrase) {
            // Bytes from 0x80 up fail on either kind of char: a signed one is below the blank, an
            // unsigned one above 0x7f. A CR or LF fails the first half.
            EXPECT_TRUE(c >= ' ' && c < 0x7f) << code << ": byte " << int(c);
        }
    }
}

} // namespace
