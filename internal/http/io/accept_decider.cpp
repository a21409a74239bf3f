// The accept policy's decisions: silence, a logged pause, or the failure that stops serving.
#include "http/io/accept_decider.hpp"

#include <cerrno>
#include <utility>

namespace http::io {

AcceptDecider::AcceptDecider(std::string listener, LogSink log, SteadyNow now)
    : listener_(std::move(listener)), log_(std::move(log)),
      now_(now ? std::move(now) : SteadyNow([] { return std::chrono::steady_clock::now(); })) {
    // Classifies one code now, while descriptors are to be had: UndefinedBehaviorSanitizer opens
    // a pipe the first time it checks a type's calls, and at the first failure there may be none.
    static_cast<void>(classifyAcceptFailure(std::error_code(EMFILE, std::system_category())));
}

void AcceptDecider::accepted() {
    if (exhausted_ && now_() - lastExhausted_ >= episodeGap) exhausted_ = false;
}

AfterAcceptFailure AcceptDecider::failed(const std::error_code& ec) {
    switch (classifyAcceptFailure(ec)) {
    case AcceptFailure::Reset:
        return AfterAcceptFailure::Retry;
    case AcceptFailure::Exhaustion:
        // Any client can exhaust descriptors by opening connections: wait for some to close
        // instead of giving up.
        if (!exhausted_)
            log_("accept tcp " + listener_ + ": accept: " + ec.message() + "; retrying");
        exhausted_ = true;
        lastExhausted_ = now_();
        return AfterAcceptFailure::RetryAfterPause;
    case AcceptFailure::Fatal:
        failure_ = platform::Error("accept tcp " + listener_ + ": accept: " + ec.message());
        return AfterAcceptFailure::Stop;
    }
    return AfterAcceptFailure::Stop; // unreachable: the switch names every kind
}

} // namespace http::io
