#include "http/session.hpp"

#include "http/ascii.hpp"
#include "http/fault_reply.hpp"
#include "http/request_parser.hpp"
#include "http/serializer.hpp"

#include <algorithm>
#include <variant>

namespace http {
namespace {

// Past this much pending output, replies are sent before more pipelined requests are answered.
constexpr std::size_t outputBudget = 256 * 1024;

bool hasBody(const Request& request) {
    return (request.framing == BodyFraming::Length && request.contentLength > 0) ||
           request.framing == BodyFraming::Chunked;
}

} // namespace

Progress Session::process(std::string_view input, bool inputEnded, std::string& out,
                          ResponseWriter& writer) {
    Progress progress;
    const auto finish = [&](Next next) {
        progress.next = next;
        progress.sendable = chunked_ ? out.size() - chunked_->heldLength : out.size();
        return progress;
    };
    for (;;) {
        if (skip_ != Skip::None) {
            switch (skipBody(input.substr(progress.consumed), progress.consumed)) {
            case Skipped::NeedMore:
                if (!inputEnded) return finish(Next::Read);
                releaseHeld(out, true);
                return finish(Next::Close);
            case Skipped::TooLong:
            case Skipped::Broken:
                releaseHeld(out, true);
                return finish(Next::LingerClose);
            case Skipped::Done:
                releaseHeld(out, false);
                break;
            }
        }
        const std::string_view rest = input.substr(progress.consumed);
        if (rest.empty()) return finish(inputEnded ? Next::Close : Next::Read);
        if (out.size() >= outputBudget) return finish(Next::Continue);

        ParseResult parsed = parseRequest(rest, scanned_);
        if (std::holds_alternative<NeedMore>(parsed)) {
            if (!inputEnded) return finish(Next::Read);
            // The peer stopped sending in the middle of a head.
            out += faultReply(ParseError::Malformed);
            return finish(Next::Close);
        }
        if (const auto* fault = std::get_if<ParseError>(&parsed)) {
            out += faultReply(*fault);
            // An oversized head may still be arriving: keep reading it so that closing does not
            // reset the connection before the client has read the reply.
            return finish(*fault == ParseError::HeaderTooLarge ? Next::LingerClose : Next::Close);
        }
        Request& request = std::get<Request>(parsed);
        scanned_ = 0;
        Next closeHow = Next::Close;
        const bool keepOpen = respond(request, out, closeHow, writer);
        progress.consumed += request.headLength; // `request` dangles from here on
        if (!keepOpen) return finish(closeHow);
    }
}

bool Session::respond(Request& request, std::string& out, Next& closeHow, ResponseWriter& w) {
    w.reset();
    const bool http11 = request.atLeast(1, 1);
    const bool isHead = request.method == "HEAD";
    const bool bodyFollows = hasBody(request);
    std::uint64_t limit = maxDiscardedBody;
    bool close = false;
    bool linger = false;

    if (request.expect == Expectation::Other) {
        // An expectation we cannot meet: refuse it without running the handler.
        w.setField("Connection", "close");
        w.writeHeader(417);
        linger = bodyFollows;
    } else if (request.isAsterisk && request.method == "OPTIONS") {
        w.writeHeader(200);
        limit = maxDiscardedAsteriskBody;
    } else {
        router_.serve(w, request);
    }

    // HTTP/1.1 connections persist unless either side says "close"; HTTP/1.0 ones only when
    // the client asked for keep-alive. A "close" wins over a "keep-alive" beside it.
    const bool clientCloses = request.wantsClose || (!http11 && !request.wantsKeepAlive);
    if (bodyFollows) {
        if (request.expect == Expectation::Continue && http11) {
            // The client waits for "100 Continue" before sending the body; we never ask for it,
            // so the body may or may not follow: the connection cannot be reused.
            close = linger = true;
        } else if (request.framing == BodyFraming::Length && request.contentLength > limit) {
            close = linger = true;
        } else if (request.mustClose) {
            close = linger = true;
        }
    } else if (request.mustClose) {
        close = true;
    }
    if (hasToken(w.field("Connection"), "close")) close = true;

    ReplyShape shape;
    shape.http10 = !http11;
    shape.isHead = isHead;
    shape.frame = chooseFrame(w, isHead, http11);
    // An HTTP/1.0 body of unknown length ends where the connection does.
    const bool untilClose = shape.frame == BodyFrame::UntilClose;
    if (!w.hasField("Connection")) {
        // A client that expects the connection to persist is told when the request itself
        // made that impossible; an HTTP/1.0 client that asked for keep-alive is told it got it.
        if (close && !clientCloses) {
            shape.connection = "close";
        } else if (clientCloses || untilClose) {
            shape.connection = http11 ? "close" : "";
        } else {
            shape.connection = http11 ? "" : "keep-alive";
        }
    }
    close = close || clientCloses || untilClose;
    const Appended appended = appendReply(out, w, shape);

    if (close) {
        closeHow = linger ? Next::LingerClose : Next::Close;
        return false;
    }
    if (!bodyFollows) return true;
    if (request.framing == BodyFraming::Length) {
        skip_ = Skip::Length;
        remaining_ = request.contentLength;
        return true;
    }
    // A chunked body's size is known only once it has been read, and a body too long to skip
    // turns the reply into a closing one: hold the reply back until then.
    skip_ = Skip::Chunked;
    chunked_ = std::make_unique<ChunkedSkip>(ChunkedSkip{
        .body = {},
        .limit = limit,
        .heldLength = out.size() - appended.start,
        .heldConnectionAt = appended.connectionAt - appended.start,
        .heldConnectionLength = appended.connectionLength,
    });
    return true;
}

Session::Skipped Session::skipBody(std::string_view input, std::size_t& consumed) {
    if (skip_ == Skip::Length) {
        const std::uint64_t n = std::min<std::uint64_t>(remaining_, input.size());
        consumed += static_cast<std::size_t>(n);
        remaining_ -= n;
        if (remaining_ > 0) return Skipped::NeedMore;
        skip_ = Skip::None;
        return Skipped::Done;
    }
    const ChunkedBody::Status status = chunked_->body.feed(input, consumed);
    if (chunked_->body.decoded() > chunked_->limit) {
        skip_ = Skip::None;
        return Skipped::TooLong;
    }
    switch (status) {
    case ChunkedBody::Status::NeedMore:
        return Skipped::NeedMore;
    case ChunkedBody::Status::Done:
        skip_ = Skip::None;
        return Skipped::Done;
    case ChunkedBody::Status::Malformed:
        skip_ = Skip::None;
        return Skipped::Broken;
    }
    return Skipped::Broken; // unreachable: the switch names every status
}

void Session::releaseHeld(std::string& out, bool closing) {
    if (!chunked_) return;
    const ChunkedSkip held = *chunked_;
    chunked_.reset();
    if (!closing) return;
    const std::size_t at = out.size() - held.heldLength + held.heldConnectionAt;
    out.replace(at, held.heldConnectionLength, "Connection: close\r\n");
}

} // namespace http
