// What answering requests reuses on one I/O thread: the parsed head, the writer a handler writes into, the
// router's and the handlers' buffers, and the serializer's caches. The thread owns one and
// passes it down with every request; nothing here is reached any other way.
#pragma once

#include "http/reply_writer.hpp"
#include "http/request.hpp"
#include "http/router.hpp"
#include "http/serializer.hpp"

namespace http {

struct ReplyScratch {
    Request request; // the head being answered
    ReplyWriter writer;
    RouterBuffers router;
    ReplyCache cache;

    // Gives back what one large reply grew, once it has gone, rather than at exit.
    void shrinkGrown() {
        writer.shrinkGrown();
        router.shrinkGrown();
        cache.shrinkGrown();
    }
};

} // namespace http
