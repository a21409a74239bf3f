// The Session loop: skip a body, parse a head, route, plan, frame; repeat.
#include "http/session.hpp"

#include "http/fault_reply.hpp"
#include "http/reply_plan.hpp"
#include "http/request_parser.hpp"

namespace http {
namespace {

// Past this much pending output, replies are sent before more pipelined requests are answered.
constexpr std::size_t outputBudget = 256 * 1024;

// What follows a head that did not parse: waiting for the rest of it, or its fault's reply and
// the close.
Then refuse(ParseOutcome parsed, bool inputEnded, std::string& out) {
    // A peer that stopped sending in the middle of a head sent a malformed one.
    if (parsed.needsMore() && !inputEnded) return Then::Receive;
    const ParseError fault = parsed.needsMore() ? ParseError::Malformed : parsed.error();
    out += faultReply(fault);
    // An oversized head may still be arriving: keep reading it so that closing does not reset
    // the connection before the client has read the reply.
    return fault == ParseError::HeaderTooLarge ? Then::LingerClose : Then::Close;
}

} // namespace

Progress Session::process(std::string_view input, bool inputEnded, std::string& out,
                          ReplyScratch& scratch) {
    std::size_t consumed = 0;
    Request& request = scratch.request;
    for (;;) {
        if (skipper_.active()) {
            const std::string_view body = input.substr(consumed);
            if (auto then = skipBody(body, inputEnded, consumed, out, scratch.cache)) {
                return {consumed, *then};
            }
        }
        const std::string_view rest = input.substr(consumed);
        if (rest.empty()) return {consumed, inputEnded ? Then::Close : Then::Receive};
        if (out.size() >= outputBudget) return {consumed, Then::Send};

        const ParseOutcome parsed = parseRequest(rest, scanned_, request);
        if (!parsed.isParsed()) {
            return {consumed, refuse(parsed, inputEnded, out)};
        }
        scanned_ = 0;
        const Then then = answer(request, out, scratch);
        consumed += request.headLength; // `request` dangles from here on
        if (then != Then::Receive) return {consumed, then};
    }
}

Then Session::answer(const Request& request, std::string& out, ReplyScratch& scratch) {
    ReplyWriter& w = scratch.writer;
    w.reset();
    router_.serve(w, request, scratch.router);
    const ReplyPlan plan = planReply(request, w);
    if (plan.skip != BodySkip::None) skipper_.start(plan.skip, plan.skipLimit);
    if (plan.skip == BodySkip::Chunked) {
        held_ = std::make_unique<HeldReply>(HeldReply{w, plan.shape});
        return Then::Receive;
    }
    appendReply(out, w, plan.shape, scratch.cache);
    if (!plan.close) return Then::Receive;
    return plan.linger ? Then::LingerClose : Then::Close;
}

std::optional<Then> Session::skipBody(std::string_view input, bool inputEnded,
                                      std::size_t& consumed, std::string& out, ReplyCache& cache) {
    switch (skipper_.skip(input, consumed)) {
    case BodySkipper::Outcome::NeedMore:
        if (!inputEnded) return Then::Receive;
        releaseHeld(out, cache, true);
        return Then::Close;
    case BodySkipper::Outcome::TooLong:
    case BodySkipper::Outcome::Broken:
        releaseHeld(out, cache, true);
        return Then::LingerClose;
    case BodySkipper::Outcome::Done:
        releaseHeld(out, cache, false);
        return std::nullopt;
    }
    return Then::Close; // unreachable: the switch names every outcome
}

void Session::releaseHeld(std::string& out, ReplyCache& cache, bool closing) {
    if (!held_) return;
    appendReply(out, held_->reply, closing ? closingShape(held_->shape) : held_->shape, cache);
    held_.reset();
}

} // namespace http
