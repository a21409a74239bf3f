// Body skipping: a counted body by its remaining length, a chunked one through ChunkedBody.
#include "http/body_skipper.hpp"

#include <algorithm>

namespace http {

void BodySkipper::start(BodySkip kind, std::uint64_t limit) {
    kind_ = kind;
    limit_ = limit;
    chunked_ = kind == BodySkip::Chunked ? std::make_unique<ChunkedBody>() : nullptr;
}

BodySkipper::Outcome BodySkipper::skip(std::string_view input, std::size_t& consumed) {
    if (kind_ == BodySkip::Chunked) return skipChunked(input, consumed);
    // Compared in 64 bits, so a length beyond size_t is not cut; the result never exceeds
    // input.size(). With 10 left and 4 bytes given, 6 remain and more is due.
    const std::uint64_t n = std::min<std::uint64_t>(limit_, input.size());
    consumed += static_cast<std::size_t>(n);
    limit_ -= n;
    if (limit_ > 0) return Outcome::NeedMore;
    kind_ = BodySkip::None;
    return Outcome::Done;
}

BodySkipper::Outcome BodySkipper::skipChunked(std::string_view input, std::size_t& consumed) {
    const ChunkedBody::Status status = chunked_->feed(input, consumed);
    Outcome outcome = Outcome::NeedMore;
    // Tested before the status, so a body that ends or breaks in the very piece that passes the
    // limit is TooLong; exactly `limit_` bytes still pass. decoded() is a total over all pieces,
    // so `limit_` is not lowered here.
    if (chunked_->decoded() > limit_) {
        outcome = Outcome::TooLong;
    } else if (status == ChunkedBody::Status::Done) {
        outcome = Outcome::Done;
    } else if (status == ChunkedBody::Status::Malformed) {
        outcome = Outcome::Broken;
    }
    if (outcome == Outcome::NeedMore) return outcome;
    kind_ = BodySkip::None;
    chunked_.reset();
    return outcome;
}

} // namespace http
