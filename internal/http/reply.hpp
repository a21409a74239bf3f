// The two ready-made replies handlers answer with, and the buffers a redirect reuses.
#pragma once

#include "http/reply_writer.hpp"
#include "http/request.hpp"

#include <cstdint>
#include <string>
#include <string_view>

namespace http {

// What a redirect reuses from one request to the next on one thread.
struct RedirectBuffers {
    std::string joinedPath; // a relative target against the request's directory
    std::string resolvedTarget;
    std::string escapedLocation; // only for a target with bytes that Location escapes
    // The last short target that neither Location nor the body escapes: a link asked for again
    // and again is then recognised with one comparison.
    std::string plainTarget;
    // The last redirect to a target that resolves to itself written whole into a fresh writer,
    // and what made it: asked for again, it is taken back from the writer rather than written
    // again.
    std::uint64_t lastMark = 0; // 0: none
    int lastStatus = 0;
    char lastKind = 0;
    std::string lastTarget;

    // Frees what one large target grew.
    void shrinkGrown();
    // The bytes these buffers hold, grown or not.
    std::size_t keptBytes() const {
        return joinedPath.capacity() + resolvedTarget.capacity() + escapedLocation.capacity() +
               plainTarget.capacity() + lastTarget.capacity();
    }
};

// A plain-text error: `message` and "\n" as the body, with status `status`.
void errorReply(ReplyWriter& w, std::string_view message, int status);

// A redirect to `target` (resolved against the request's path when it has neither scheme nor
// host) with status `status`; a short HTML body for GET.
void redirectReply(ReplyWriter& w, const Request& request, std::string_view target, int status,
                   RedirectBuffers& buffers);

} // namespace http
