// Route registration, the router's own answers, canonical paths and handler dispatch.
#include "http/router.hpp"

#include "http/path.hpp"

#include <algorithm>
#include <stdexcept>

namespace http {
namespace {

bool matches(std::string_view pattern, std::string_view path) {
    return pattern.ends_with('/') ? path.starts_with(pattern) : path == pattern;
}

} // namespace

void Router::handle(std::string pattern, Handler handler) {
    // Routes are wired once at start-up: a bad one is a bug in the program, not a request.
    if (pattern.empty()) throw std::invalid_argument("http: empty route pattern");
    if (!handler) throw std::invalid_argument("http: no handler for route " + pattern);
    const auto same = [&](const Route& r) { return r.pattern == pattern; };
    if (std::any_of(routes_.begin(), routes_.end(), same)) {
        throw std::invalid_argument("http: route registered twice: " + pattern);
    }
    // Longest first, so the first match in serve() is the longest one.
    const auto shorter = [&](const Route& r) { return r.pattern.size() < pattern.size(); };
    const auto at = std::find_if(routes_.begin(), routes_.end(), shorter);
    routes_.insert(at, Route{std::move(pattern), std::move(handler)});
}

void Router::serve(ReplyWriter& w, const Request& request, RouterBuffers& buffers) const {
    if (request.expect == Expectation::Other) {
        // An expectation we cannot meet: refuse it without running a handler.
        w.setField("Connection", "close");
        w.writeHeader(417);
        return;
    }
    // "*" names no resource a route could serve; OPTIONS asks about the server as a whole.
    if (request.isAsterisk) {
        if (request.method == "OPTIONS") return w.writeHeader(200);
        if (request.atLeast(1, 1)) w.setField("Connection", "close");
        return w.writeHeader(400);
    }
    route(w, request, buffers);
}

void Router::route(ReplyWriter& w, const Request& request, RouterBuffers& buffers) const {
    // These redirects are to rooted paths, which nothing in the request's own path changes.
    RedirectBuffers& redirect = buffers.handler.redirect;
    if (request.method == "CONNECT") {
        // A CONNECT target is usually host and port alone; its path, if any, is taken as sent.
        if (request.rawPath.empty()) return redirectReply(w, request, "/", 301, redirect);
    } else {
        // Canonical form is decided on the encoded path, so an encoded "/" or "." is data.
        std::string& canonical = buffers.canonicalPath;
        if (!isCanonicalPath(request.rawPath)) {
            canonicalPath(request.rawPath, canonical);
            if (!request.query.empty()) {
                canonical.push_back('?');
                canonical += request.query;
            }
            return redirectReply(w, request, canonical, 301, redirect);
        }
    }

    // Handlers see the decoded path; the parsed request itself stays as it was received. A path
    // with no escapes is its own decoding.
    Request decoded = request;
    decoded.path = request.rawPath;
    if (decoded.path.find('%') != std::string_view::npos) {
        percentDecode(request.rawPath, buffers.decodedPath);
        decoded.path = buffers.decodedPath;
    }

    for (const Route& r : routes_) {
        if (matches(r.pattern, decoded.path)) return r.handler(w, decoded, buffers.handler);
    }
    errorReply(w, "404 page not found", 404);
}

void RouterBuffers::shrinkGrown() {
    shrinkIfGrown(decodedPath);
    shrinkIfGrown(canonicalPath);
    shrinkIfGrown(handler.text);
    handler.redirect.shrinkGrown();
}

Router& defaultRouter() {
    static Router router;
    return router;
}

} // namespace http
