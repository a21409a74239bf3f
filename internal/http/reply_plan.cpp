// The close, keep-alive, linger, framing and body-skip rules for one reply.
#include "http/reply_plan.hpp"

#include "http/ascii.hpp"

namespace http {
namespace {

bool hasBody(const Request& request) {
    return (request.framing == BodyFraming::Length && request.contentLength > 0) ||
           request.framing == BodyFraming::Chunked;
}

std::uint64_t skipLimit(const Request& request) {
    return request.isAsterisk && request.method == "OPTIONS" ? maxSkippedAsteriskBody
                                                             : maxSkippedBody;
}

// Whether the request rules out reading the next one on its connection, whatever the reply.
bool requestEndsConnection(const Request& request) {
    if (!hasBody(request)) return request.mustClose;
    // The client waits for "100 Continue" before sending the body; we never ask for it, so the
    // body may or may not follow. An expectation we refused leaves the body as unsure.
    if (request.expect == Expectation::Continue && request.atLeast(1, 1)) return true;
    if (request.expect == Expectation::Other) return true;
    if (request.framing == BodyFraming::Length && request.contentLength > skipLimit(request)) {
        return true;
    }
    return request.mustClose;
}

// The server's "Connection" value when the handler set none. A client that expects the
// connection to persist is told when the request itself made that impossible; an HTTP/1.0
// client that asked for keep-alive is told it got it.
std::string_view connectionValue(bool http11, bool requestEnds, bool clientCloses,
                                 bool untilClose) {
    if (requestEnds && !clientCloses) return "close";
    if (clientCloses || untilClose) return http11 ? "close" : "";
    return http11 ? "" : "keep-alive";
}

} // namespace

ReplyPlan planReply(const Request& request, const ReplyWriter& reply) {
    const bool http11 = request.atLeast(1, 1);
    ReplyPlan plan;
    plan.shape.http10 = !http11;
    plan.shape.isHead = request.method == "HEAD";
    plan.shape.frame = chooseFrame(reply, plan.shape.isHead, http11);

    // HTTP/1.1 connections persist unless either side says "close"; HTTP/1.0 ones only when
    // the client asked for keep-alive. A "close" wins over a "keep-alive" beside it.
    const bool clientCloses = request.wantsClose || (!http11 && !request.wantsKeepAlive);
    const bool requestEnds = requestEndsConnection(request);
    // An HTTP/1.0 body of unknown length ends where the connection does.
    const bool untilClose = plan.shape.frame == BodyFrame::UntilClose;
    // Most handlers set no "Connection": it is looked for once.
    const bool handlerSetsConnection = reply.hasField("Connection");
    if (!handlerSetsConnection) {
        plan.shape.connection = connectionValue(http11, requestEnds, clientCloses, untilClose);
    }
    plan.close = requestEnds || clientCloses || untilClose ||
                 (handlerSetsConnection && hasToken(reply.field("Connection"), "close"));
    // A body that cannot be skipped may still be arriving: closing at once could reset the
    // connection before the client has read the reply.
    plan.linger = requestEnds && hasBody(request);
    if (plan.close || !hasBody(request)) return plan;
    if (request.framing == BodyFraming::Length) {
        plan.skip = BodySkip::Length;
        plan.skipLimit = request.contentLength;
    } else {
        plan.skip = BodySkip::Chunked;
        plan.skipLimit = skipLimit(request);
    }
    return plan;
}

ReplyShape closingShape(ReplyShape shape) {
    shape.connection = "close";
    return shape;
}

} // namespace http
