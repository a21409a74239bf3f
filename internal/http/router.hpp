// The process-wide path router: patterns registered before serving, canonical paths enforced
// with 301s, and the request handed to the handler of the longest matching pattern.
#pragma once

#include "http/request.hpp"
#include "http/response_writer.hpp"

#include <functional>
#include <string>
#include <vector>

namespace http {

using Handler = std::function<void(ResponseWriter&, const Request&)>;

class Router {
  public:
    // A pattern ending in "/" matches every path that starts with it; any other pattern matches
    // its path exactly. The pattern names no method and no host. Call before serving starts.
    void handle(std::string pattern, Handler handler);

    // Answers one request into `w`, the OPTIONS "*" case excepted (the server answers that):
    //  - "*" with any other method: 400, no body, "Connection: close" from HTTP/1.1 on;
    //  - CONNECT with no path: 301 to "/"; CONNECT paths are not made canonical;
    //  - other methods: a path not in canonical form gets a 301 to the canonical one;
    //  - otherwise sets `request.path` to the percent-decoded path (valid until the next call
    //    on this thread) and runs the handler of the longest matching pattern, or answers
    //    404 "404 page not found" when none matches.
    void serve(ResponseWriter& w, Request& request) const;

  private:
    struct Route {
        std::string pattern;
        Handler handler;
    };
    std::vector<Route> routes_;
};

// The router the program installs its routes on.
Router& defaultRouter();

} // namespace http
