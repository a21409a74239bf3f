// The process-wide path router: patterns registered before serving, canonical paths enforced
// with 301s, the requests no route can serve ("*" targets, refused expectations) answered
// itself, and every other request handed, with its decoded path, to the handler of the longest
// matching pattern.
#pragma once

#include "http/reply.hpp"
#include "http/reply_writer.hpp"
#include "http/request.hpp"

#include <functional>
#include <string>
#include <vector>

namespace http {

// What a handler may reuse from one request to the next: the I/O thread's, handed to every
// handler it runs, so that a warm thread allocates nothing.
struct HandlerBuffers {
    std::string text; // the handler's own
    RedirectBuffers redirect;
};

using Handler = std::function<void(ReplyWriter&, const Request&, HandlerBuffers&)>;

// The router's buffers, and the handlers' it hands on; the I/O thread's.
struct RouterBuffers {
    std::string decodedPath; // the path a handler sees
    std::string canonicalPath;
    HandlerBuffers handler;

    // Frees what one large request or reply grew.
    void shrinkGrown();
    // The bytes these buffers hold, grown or not.
    std::size_t keptBytes() const {
        return decodedPath.capacity() + canonicalPath.capacity() + handler.text.capacity() +
               handler.redirect.keptBytes();
    }
};

class Router {
  public:
    // A pattern ending in "/" matches every path that starts with it; any other pattern matches
    // its path exactly. The pattern names no method and no host. Call before serving starts.
    void handle(std::string pattern, Handler handler);

    // Answers one request into `w`:
    //  - an expectation other than "100-continue": 417, "Connection: close", no handler runs;
    //  - OPTIONS "*": 200, no body;
    //  - "*" with any other method: 400, no body, "Connection: close" from HTTP/1.1 on;
    //  - CONNECT with no path: 301 to "/"; CONNECT paths are not made canonical;
    //  - other methods: a path not in canonical form gets a 301 to the canonical one;
    //  - otherwise runs the handler of the longest matching pattern on the request with its
    //    `path` set to the percent-decoded path (a view of `buffers`), or answers 404
    //    "404 page not found" when none matches.
    void serve(ReplyWriter& w, const Request& request, RouterBuffers& buffers) const;

  private:
    void route(ReplyWriter& w, const Request& request, RouterBuffers& buffers) const;

    struct Route {
        std::string pattern;
        Handler handler;
    };
    std::vector<Route> routes_;
};

// The router the program installs its routes on.
Router& defaultRouter();

} // namespace http
