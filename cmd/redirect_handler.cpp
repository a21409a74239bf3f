// The redirect handler: a code from the path to its target's 302, or the table's error as a 404.
#include "redirect_handler.hpp"

#include "http/reply.hpp"

http::Handler handleRedirect(std::shared_ptr<services::URLShortener> shortener) {
    return [shortener = std::move(shortener)](http::ReplyWriter& w, const http::Request& r,
                                              http::HandlerBuffers& buffers) {
        // The router hands over a decoded path that always starts with "/"; the rest is the
        // code, trailing "/" included. Query, method, headers and body play no part.
        const std::string_view code = r.path.substr(1);
        // Reused, so a warm request allocates nothing.
        std::string& target = buffers.text;
        const services::Error err = shortener->GetOriginalURL(code, target);
        if (err) return http::errorReply(w, err.message(), 404);
        http::redirectReply(w, r, target, 302, buffers.redirect);
    };
}
