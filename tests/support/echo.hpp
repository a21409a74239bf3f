// For the tests that drive connections without sockets: a router whose one handler answers
// with the request's path, requests for it, and the bodies of its replies.
#pragma once

#include "http/reply_writer.hpp"
#include "http/router.hpp"

#include <string>
#include <string_view>

namespace testing_support {

inline const http::Router& echoRouter() {
    static const http::Router router = [] {
        http::Router r;
        r.handle("/", [](http::ReplyWriter& w, const http::Request& request,
                         http::HandlerBuffers&) { w.write(request.path); });
        return r;
    }();
    return router;
}

inline std::string get(std::string_view path, std::string_view extra = "") {
    return "GET " + std::string(path) + " HTTP/1.1\r\nHost: a\r\n" + std::string(extra) + "\r\n";
}

// The bodies of the replies in `sent`, in order, e.g. "/a|/b|".
inline std::string bodies(std::string_view sent) {
    std::string out;
    for (std::size_t at = 0; (at = sent.find("\r\n\r\n", at)) != std::string_view::npos;) {
        at += 4;
        const std::size_t next = sent.find("HTTP/1.1 ", at);
        out += std::string(sent.substr(at, next == std::string_view::npos ? next : next - at));
        out += '|';
    }
    return out;
}

} // namespace testing_support
