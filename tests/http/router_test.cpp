/*
 * Drives http::Router::serve directly, with requests built in memory and an http::ReplyWriter that
 * is read back afterwards for status, fields and body. Tables of cases run in loops against one
 * router and one RouterBuffers, so a case also runs on buffers that earlier cases have used, while
 * the writer is new for each request. The tests show a request's course: a path that is not
 * canonical is redirected first, otherwise it is decoded and matched to a pattern, and the handler
 * is called last.
 */
#include "http/router.hpp"

#include "http/reply.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

namespace {

http::Request makeRequest(std::string_view method, std::string_view rawPath,
                          std::string_view query = "") {
    http::Request r;
    r.method = method;
    r.rawPath = rawPath;
    r.query = query;
    // An empty query leaves the flag false, so a target that ends in a bare "?" cannot be made
    // here; a caller that wants one sets hasQuery itself.
    r.hasQuery = !query.empty();
    return r;
}

// One route for everything, recording what reached it.
struct CatchAll : ::testing::Test {
    http::Router router;
    http::RouterBuffers buffers;
    int calls = 0;
    std::string seenPath;
    CatchAll() {
        router.handle("/",
                      [this](http::ReplyWriter& w, const http::Request& r, http::HandlerBuffers&) {
                          ++calls;
                          // Copied into a string of the fixture, so the value can be compared
                          // after serve returns, whatever becomes of the request's path.
                          seenPath = r.path;
                          w.writeHeader(204);
                      });
    }
};

struct PathCase {
    const char* name;
    std::string_view rawPath;
    std::string_view query;
    std::string_view wantLocation; // "" when the request reaches the handler
    std::string_view wantPath;     // what the handler sees
    std::string_view method = "GET";
    bool questionMark = false; // a "?" with nothing after it
};

// clang-format off
const PathCase pathCases[] = {
    {"root",                      "/",              "",        "",             "/"},
    {"plain",                     "/abc",           "",        "",             "/abc"},
    {"trailing slash kept",       "/a/b/",          "",        "",             "/a/b/"},
    {"dot-led names are names",   "/.a/..b/...",    "",        "",             "/.a/..b/..."},
    {"empty",                     "",               "",        "/",            ""},
    {"no leading slash",          "a/b",            "",        "/a/b",         ""},
    {"double slash",              "//abc",          "",        "/abc",         ""},
    {"only slashes",              "///",            "",        "/",            ""},
    {"inner run",                 "/a//b",          "",        "/a/b",         ""},
    {"trailing run",              "/a//",           "",        "/a/",          ""},
    {"dot",                       "/a/./b",         "",        "/a/b",         ""},
    {"final dot",                 "/a/.",           "",        "/a",           ""},
    {"final dot and slash",       "/a/./",          "",        "/a/",          ""},
    {"dot-dot",                   "/a/../b",        "",        "/b",           ""},
    {"final dot-dot",             "/a/b/..",        "",        "/a",           ""},
    {"final dot-dot and slash",   "/a/b/../",       "",        "/a/",          ""},
    {"dot-dot to root",           "/a/..",          "",        "/",            ""},
    {"dot-dot at root dropped",   "/../../a",       "",        "/a",           ""},
    {"query kept",                "//a",            "x=1&y=%zz", "/a?x=1&y=%zz", ""},
    {"escapes kept as received",  "//a%2f%C3%A9",   "",        "/a%2f%C3%A9",  ""},
    {"encoded slash is data",     "/a%2Fb",         "",        "",             "/a/b"},
    {"encoded run is data",       "/a%2F%2Fb",      "",        "",             "/a//b"},
    {"encoded dots are data",     "/a/%2E%2E/b",    "",        "",             "/a/../b"},
    {"decoded",                   "/%41b%63",       "",        "",             "/Abc"},
    {"names ending in dots",      "/c./d..",        "",        "",             "/c./d.."},
    {"dot alone at the root",     "/.",             "",        "/",            ""},
    {"dot-dot alone at the root", "/..",            "",        "/",            ""},
    {"bad escapes stay",          "/a%zz%4%",       "",        "",             "/a%zz%4%"},
    {"query not in path",         "/a",             "b=/../c", "",             "/a"},
    {"empty query not carried",   "//a",            "",        "/a",           "",      "GET", true},
    // A CONNECT target is host and port; a path, if any, is taken as sent, and none means "/".
    {"CONNECT path as sent",      "//a/../b%2F",    "",        "",             "//a/../b/", "CONNECT"},
    {"CONNECT without path",      "",               "",        "/",            "",      "CONNECT"},
};
// clang-format on

TEST_F(CatchAll, RedirectsNonCanonicalPathsAndDecodesTheRest) {
    // Dot segments and slash runs are removed from the path as received, before decoding. So
    // "/a/b/../" drops b, keeps the slash after it and redirects to "/a/", whereas "/a/%2E%2E/b"
    // is canonical already and reaches the handler as "/a/../b". Decoding first would turn those
    // escaped dots into a step up, giving "/b".
    for (const PathCase& c : pathCases) {
        SCOPED_TRACE(c.name);
        calls = 0;
        http::Request request = makeRequest(c.method, c.rawPath, c.query);
        request.hasQuery = request.hasQuery || c.questionMark;
        http::ReplyWriter w;
        router.serve(w, request, buffers);
        if (c.wantLocation.empty()) {
            // seenPath keeps the value of an earlier row when no handler runs; the count of 1
            // shows that the path compared next belongs to this row.
            EXPECT_EQ(calls, 1);
            EXPECT_EQ(seenPath, c.wantPath);
            EXPECT_EQ(w.status(), 204);
        } else {
            EXPECT_EQ(calls, 0);
            EXPECT_EQ(w.status(), 301);
            EXPECT_EQ(w.field("Location"), c.wantLocation);
        }
    }
}

// The exemption for CONNECT is an exact, case-sensitive match: "connect" is redirected from
// "/a/../b" to "/b" like GET, and so is the unknown method BREW.
TEST_F(CatchAll, EveryMethodButConnectIsMadeCanonical) {
    for (const std::string_view method : {"GET", "HEAD", "POST", "OPTIONS", "BREW", "connect"}) {
        SCOPED_TRACE(method);
        http::Request request = makeRequest(method, "/a/../b");
        http::ReplyWriter w;
        router.serve(w, request, buffers);
        EXPECT_EQ(w.status(), 301);
        EXPECT_EQ(w.field("Location"), "/b");
    }
    // Not reset in the loop, so 0 here covers all six methods.
    EXPECT_EQ(calls, 0);
}

// "*" names no resource, and a refused expectation runs no handler: the router answers both
// itself. A "*" other than OPTIONS gets 400, closing from HTTP/1.1 on.
TEST_F(CatchAll, AnswersAsteriskTargetsAndRefusedExpectationsWithoutAHandler) {
    using http::Expectation;
    // The row with both an asterisk and a refused expectation sets the precedence: OPTIONS * would
    // get 200, but Expectation::Other makes it 417. The closing rule differs too, since a 417
    // closes in HTTP/1.0 as well, while a 400 for "*" does not.
    struct Case {
        const char* name;
        std::string_view method;
        int major, minor;
        bool asterisk;
        Expectation expect;
        int wantStatus;
        bool wantClose;
    };
    // clang-format off
    const Case cases[] = {
        {"HTTP/1.0",                 "GET",     1, 0, true,  Expectation::None,     400, false},
        {"HTTP/1.1",                 "DELETE",  1, 1, true,  Expectation::None,     400, true},
        {"HTTP/2 preface",           "PRI",     2, 0, true,  Expectation::None,     400, true},
        {"OPTIONS *",                "OPTIONS", 1, 1, true,  Expectation::None,     200, false},
        {"OPTIONS * in HTTP/1.0",    "OPTIONS", 1, 0, true,  Expectation::None,     200, false},
        {"100-continue on OPTIONS *", "OPTIONS", 1, 1, true, Expectation::Continue, 200, false},
        {"refused expectation",      "GET",     1, 1, false, Expectation::Other,    417, true},
        {"refused expectation, 1.0", "GET",     1, 0, false, Expectation::Other,    417, true},
        {"refused on OPTIONS *",     "OPTIONS", 1, 1, true,  Expectation::Other,    417, true},
    };
    // clang-format on
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // An asterisk target has no path. The same empty path without isAsterisk would be
        // redirected to "/", as the "empty" row of pathCases shows, so the flag has to be set
        // before serve.
        http::Request request = makeRequest(c.method, c.asterisk ? "" : "/");
        request.isAsterisk = c.asterisk;
        request.isPreface = c.major == 2;
        request.major = c.major;
        request.minor = c.minor;
        request.expect = c.expect;
        http::ReplyWriter w;
        router.serve(w, request, buffers);
        EXPECT_EQ(w.status(), c.wantStatus);
        // The exact count rules out further fields: Connection is the one field a closing reply
        // sets, and the others set none.
        EXPECT_EQ(w.fieldCount(), c.wantClose ? 1u : 0u);
        EXPECT_EQ(w.field("Connection"), c.wantClose ? "close" : "");
        EXPECT_EQ(w.bodyWrites(), 0u);
    }
    EXPECT_EQ(calls, 0);
}

// A pattern with a final slash matches the paths below it, and one without matches just itself.
// "/a/bc" therefore falls to "/a/", since "/a/b" must match exactly, and "/c/" falls through to
// "/" for the same reason. "/a/" does not match "/a" either.
TEST(Router, LongestMatchingPatternWins) {
    http::Router router;
    http::RouterBuffers buffers;
    std::string chosen;
    // Registered shortest-last and out of order: the choice must not depend on order.
    for (const char* pattern : {"/a/", "/a/b/", "/", "/a/b", "/c"}) {
        router.handle(pattern, [&chosen, pattern](http::ReplyWriter&, const http::Request&,
                                                  http::HandlerBuffers&) { chosen = pattern; });
    }
    // clang-format off
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"/x", "/"}, {"/a", "/"}, {"/a/", "/a/"}, {"/a/bc", "/a/"}, {"/a/b", "/a/b"},
        {"/a/b/", "/a/b/"}, {"/a/b/c/d", "/a/b/"}, {"/c", "/c"}, {"/c/", "/"},
        {"/a%2Fb", "/a/b"}, // matched on the decoded path
    };
    // clang-format on
    for (const auto& [path, want] : cases) {
        SCOPED_TRACE(path);
        // Cleared so that a path no handler takes cannot pass on the previous answer.
        chosen.clear();
        http::Request request = makeRequest("GET", path);
        http::ReplyWriter w;
        router.serve(w, request, buffers);
        EXPECT_EQ(chosen, want);
    }
}

TEST(Router, NoMatchingRouteGetsNotFound) {
    http::Router router;
    http::RouterBuffers buffers;
    router.handle("/a",
                  [](http::ReplyWriter&, const http::Request&, http::HandlerBuffers&) { FAIL(); });
    for (const std::string_view path : {"/", "/a/", "/ab"}) {
        SCOPED_TRACE(path);
        http::Request request = makeRequest("GET", path);
        http::ReplyWriter w;
        router.serve(w, request, buffers);
        EXPECT_EQ(w.status(), 404);
        EXPECT_EQ(w.field("Content-Type"), "text/plain; charset=utf-8");
        EXPECT_EQ(w.body(), "404 page not found\n");
    }
}

TEST(Router, RejectsRoutesThatCannotBeServed) {
    http::Router router;
    http::RouterBuffers buffers;
    const auto noop = [](http::ReplyWriter&, const http::Request&, http::HandlerBuffers&) {};
    router.handle("/a", noop);
    // A second route for the same pattern is refused, not taken as a replacement; an empty pattern
    // and a null handler are refused at registration too, before a request could reach them.
    EXPECT_THROW(router.handle("/a", noop), std::invalid_argument);
    EXPECT_THROW(router.handle("", noop), std::invalid_argument);
    EXPECT_THROW(router.handle("/b", nullptr), std::invalid_argument);
}

} // namespace

// What one huge request grew, through the router, the handler and the redirect, is given back;
// what ordinary requests use is kept, so a warm thread allocates nothing.
TEST(RouterBuffers, GiveBackOnlyWhatOneLargeRequestGrew) {
    http::Router router;
    // A relative target with a byte that Location escapes uses every buffer of the redirect.
    router.handle("/", [](http::ReplyWriter& w, const http::Request& r, http::HandlerBuffers& b) {
        // Dropping the leading slash makes the target relative to the request path, and "/./x"
        // gives it a dot segment to resolve: "/short" becomes "short/./x".
        b.text.assign(r.path.substr(1));
        b.text += "/./x";
        http::redirectReply(w, r, b.text, 302, b.redirect);
    });
    http::RouterBuffers buffers;
    const auto serve = [&](std::string_view rawPath) {
        http::ReplyWriter w;
        router.serve(w, makeRequest("GET", rawPath), buffers);
        EXPECT_EQ(w.status(), 302);
    };
    const std::string* const all[] = {
        &buffers.decodedPath,
        &buffers.canonicalPath,
        &buffers.handler.text,
        &buffers.handler.redirect.joinedPath,
        &buffers.handler.redirect.resolvedTarget,
        &buffers.handler.redirect.escapedLocation,
    };
    constexpr std::size_t large = 100 * 1024;
    // A path made canonical is redirected before any handler runs.
    {
        http::ReplyWriter w;
        router.serve(w, makeRequest("GET", "//" + std::string(large, 'a')), buffers);
        EXPECT_EQ(w.status(), 301);
    }
    // The escape makes the router decode the path, and the two non-ASCII bytes it yields must be
    // escaped again in Location.
    serve("/" + std::string(large, 'a') + "%C3%A9");
    // Growth is checked first; without it the later check for a smaller capacity would also hold
    // for a buffer that never grew.
    for (const std::string* buffer : all)
        EXPECT_GE(buffer->capacity(), large);
    buffers.shrinkGrown();
    for (const std::string* buffer : all)
        EXPECT_LT(buffer->capacity(), large);

    // A request after the release must still get its 302, and a second shrinkGrown must leave room
    // for the six bytes of "/short".
    serve("/short");
    buffers.shrinkGrown();
    for (const std::string* buffer : all)
        EXPECT_GE(buffer->capacity(), std::string_view("/short").size());
}
