#include "http/router.hpp"

#include "http/path.hpp"
#include "http/reply.hpp"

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

void Router::serve(ResponseWriter& w, Request& request) const {
    // "*" names no resource a route could serve. OPTIONS "*" is the server's to answer; should
    // one get here anyway it gets the same 400 rather than a redirect to "/".
    if (request.isAsterisk) {
        if (request.atLeast(1, 1)) w.setField("Connection", "close");
        w.writeHeader(400);
        return;
    }

    // Owned by the writer so the handler's view stays valid and a warm thread does not
    // allocate.
    std::string& decoded = w.scratch().decodedPath;
    percentDecode(request.rawPath, decoded);
    request.path = decoded;

    if (request.method == "CONNECT") {
        // A CONNECT target is usually host and port alone; its path, if any, is taken as sent.
        if (request.rawPath.empty()) {
            redirectReply(w, request, "/", 301);
            return;
        }
    } else {
        // Canonical form is decided on the encoded path, so an encoded "/" or "." is data.
        std::string& canonical = w.scratch().canonicalPath;
        canonicalPath(request.rawPath, canonical);
        if (canonical != request.rawPath) {
            if (!request.query.empty()) {
                canonical.push_back('?');
                canonical += request.query;
            }
            redirectReply(w, request, canonical, 301);
            return;
        }
    }

    for (const Route& route : routes_) {
        if (matches(route.pattern, request.path)) {
            route.handler(w, request);
            return;
        }
    }
    errorReply(w, "404 page not found", 404);
}

Router& defaultRouter() {
    static Router router;
    return router;
}

} // namespace http
