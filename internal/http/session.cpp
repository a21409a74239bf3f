// The Session loop: skip a body, parse a head, route, plan, frame; repeat.
#include "http/session.hpp"

#include "http/fault_reply.hpp"
#include "http/reply_plan.hpp"
#include "http/request_parser.hpp"

#include <variant>

namespace http {
namespace {

// Past this much pending output, replies are sent before more pipelined requests are answered.
constexpr std::size_t outputBudget = 256 * 1024;

} // namespace

Progress Session::process(std::string_view input, bool inputEnded, std::string& out,
                          ReplyScratch& scratch) {
    Progress progress;
    const auto finish = [&](Then then) {
        progress.then = then;
        return progress;
    };
    for (;;) {
        if (skipper_.active()) {
            const std::string_view body = input.substr(progress.consumed);
            if (auto then = skipBody(body, inputEnded, progress.consumed, out, scratch.cache)) {
                return finish(*then);
            }
        }
        const std::string_view rest = input.substr(progress.consumed);
        if (rest.empty()) return finish(inputEnded ? Then::Close : Then::Receive);
        if (out.size() >= outputBudget) return finish(Then::Send);

        ParseResult parsed = parseRequest(rest, scanned_);
        if (std::holds_alternative<NeedMore>(parsed)) {
            if (!inputEnded) return finish(Then::Receive);
            // The peer stopped sending in the middle of a head.
            out += faultReply(ParseError::Malformed);
            return finish(Then::Close);
        }
        if (const auto* fault = std::get_if<ParseError>(&parsed)) {
            out += faultReply(*fault);
            // An oversized head may still be arriving: keep reading it so that closing does not
            // reset the connection before the client has read the reply.
            return finish(*fault == ParseError::HeaderTooLarge ? Then::LingerClose : Then::Close);
        }
        const Request& request = std::get<Request>(parsed);
        scanned_ = 0;
        const Then then = answer(request, out, scratch);
        progress.consumed += request.headLength; // `request` dangles from here on
        if (then != Then::Receive) return finish(then);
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
