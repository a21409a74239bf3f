// What a reply implies for its connection, decided from the request and the handler's reply
// alone: how the reply is framed, the "Connection" field the server adds, whether the connection
// closes (and lingers) after it, and how the request's body is skipped when it stays open.
#pragma once

#include "http/body_skipper.hpp"
#include "http/reply_writer.hpp"
#include "http/request.hpp"
#include "http/serializer.hpp"

#include <cstdint>

namespace http {

// Unread request bodies up to this size are skipped so the connection can be reused; a longer
// one closes it.
inline constexpr std::uint64_t maxSkippedBody = 262144;
// The same for an OPTIONS "*" request, which no handler sees.
inline constexpr std::uint64_t maxSkippedAsteriskBody = 4096;

struct ReplyPlan {
    ReplyShape shape;
    bool close = false;  // the connection closes once the reply is sent
    bool linger = false; // and drains input a while first: the request's body may be arriving
    // How the request's body is skipped; BodySkip::None when there is none or `close` is set.
    BodySkip skip = BodySkip::None;
    std::uint64_t skipLimit = 0; // as BodySkipper::start takes it
};

ReplyPlan planReply(const Request& request, const ReplyWriter& reply);

// The shape of a reply that waited for its request's chunked body, once skipping that body
// failed or was cut short: the connection closes after it, and the reply says so.
ReplyShape closingShape(ReplyShape shape);

} // namespace http
