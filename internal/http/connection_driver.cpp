// The connection driver: when the Session is called, what input is kept, when output is lent.
#include "http/connection_driver.hpp"

namespace http {
namespace {

bool isClosing(Then then) { return then == Then::Close || then == Then::LingerClose; }

} // namespace

Then ConnectionDriver::received(std::string_view bytes, ThreadScratch& scratch) {
    if (isClosing(after_)) return Then::Receive; // nobody reads what a closing client sends
    if (inFlight_ || after_ == Then::Send) {
        // The output must not move while the kernel reads it, and a long pipeline waits for its
        // earlier replies to go: keep the bytes for later.
        hold(bytes, scratch);
        return Then::Receive;
    }
    if (!pending_) return answer(bytes, scratch);
    keep(bytes, scratch);
    return answer(kept(), scratch);
}

Then ConnectionDriver::ended(ThreadScratch& scratch) {
    ended_ = true;
    if (inFlight_ || after_ != Then::Receive) return Then::Receive; // sent() carries on
    return answer(kept(), scratch);
}

void ConnectionDriver::hold(std::string_view bytes, ThreadScratch& scratch) {
    if (isClosing(after_)) return;
    keep(bytes, scratch);
    unanswered_ = true;
}

Then ConnectionDriver::resume(ThreadScratch& scratch) {
    if (inFlight_ || after_ != Then::Receive || !unanswered_) return Then::Receive;
    unanswered_ = false;
    return answer(kept(), scratch);
}

std::string_view ConnectionDriver::startSend() {
    inFlight_ = true;
    return {out_->data(), sendable_};
}

Then ConnectionDriver::sent(ThreadScratch& scratch) {
    inFlight_ = false;
    out_->erase(0, sendable_);
    sendable_ = 0;
    if (isClosing(after_)) {
        giveBackOutput(scratch);
        return after_;
    }
    if (after_ == Then::Send || unanswered_ || ended_) {
        unanswered_ = false;
        after_ = Then::Receive;
        return answer(kept(), scratch);
    }
    giveBackOutput(scratch);
    return Then::Receive;
}

// Lets the Session answer `input` as far as it can now, and keeps what it did not consume.
Then ConnectionDriver::answer(std::string_view input, ThreadScratch& scratch) {
    if (!out_) out_ = scratch.outputs.take();
    const std::size_t before = out_->size();
    const Progress progress = session_.process(input, ended_, *out_, scratch.replies);
    scratch.made += out_->size() - before;
    if (progress.consumed > largeExchange || out_->size() > largeExchange) {
        scratch.largeSinceTrim = true; // what it grew is kept for the next one, for a while
    }
    input.remove_prefix(progress.consumed);
    sendable_ = static_cast<std::uint32_t>(out_->size());
    after_ = progress.then;
    if (isClosing(after_)) {
        giveBackInput(scratch);
        if (sendable_ > 0) return Then::Send;
        giveBackOutput(scratch);
        return after_;
    }
    // A read buffer is reused as soon as this returns: keep what is left before then.
    keepUnconsumed(input, scratch);
    if (sendable_ > 0) return Then::Send; // a spent output budget always has bytes to send
    giveBackOutput(scratch);
    return Then::Receive;
}

std::string_view ConnectionDriver::kept() const {
    if (!pending_) return {};
    return std::string_view(*pending_).substr(pendingFrom_);
}

// Adds received bytes behind those kept, first dropping the consumed ones if they are half.
// Past a large exchange, the bytes move to a buffer the thread lends, or else to one with room
// for the largest head, rather than grow by doubling: each doubling would copy what is kept
// and fault in fresh pages for it.
void ConnectionDriver::keep(std::string_view bytes, ThreadScratch& scratch) {
    if (!pending_) pending_ = std::make_unique<std::string>();
    if (pendingFrom_ > 0 && pendingFrom_ >= pending_->size() / 2) {
        pending_->erase(0, pendingFrom_);
        pendingFrom_ = 0;
    }
    const std::size_t size = pending_->size() + bytes.size();
    if (size > pending_->capacity() && size > largeExchange) {
        scratch.largeSinceTrim = true; // a head this large may be refused, never consumed
        if (!scratch.inputs.empty()) {
            LentBuffer spare = scratch.inputs.take();
            if (spare->capacity() > pending_->capacity()) {
                spare->assign(*pending_);
                std::swap(spare, pending_);
            } else {
                scratch.inputs.give(std::move(spare));
            }
        }
        if (size > pending_->capacity()) pending_->reserve(keptInputBound);
    }
    pending_->append(bytes);
}

// Makes the kept input exactly the bytes of `input`, which lie either in the backend's read
// buffer or at the end of the kept bytes themselves.
void ConnectionDriver::keepUnconsumed(std::string_view input, ThreadScratch& scratch) {
    if (input.empty()) return giveBackInput(scratch);
    if (!pending_) pending_ = std::make_unique<std::string>();
    std::string& kept = *pending_;
    if (kept.empty() || input.data() < kept.data() || input.data() > kept.data() + kept.size()) {
        kept.assign(input);
        pendingFrom_ = 0;
    } else {
        pendingFrom_ = static_cast<std::uint32_t>(kept.size() - input.size());
    }
}

void ConnectionDriver::giveBackInput(ThreadScratch& scratch) {
    if (pending_ && pending_->capacity() > largeExchange) scratch.inputs.give(std::move(pending_));
    pending_.reset();
    pendingFrom_ = 0;
}

void ConnectionDriver::giveBackOutput(ThreadScratch& scratch) {
    if (out_ && out_->empty()) scratch.outputs.give(std::move(out_));
}

Then sendInto(std::string& sink, ConnectionDriver& driver, Then then, ThreadScratch& scratch) {
    while (then == Then::Send) {
        sink.append(driver.startSend());
        then = driver.sent(scratch);
    }
    return then;
}

} // namespace http
