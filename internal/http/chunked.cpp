// The chunked-body state machine: one byte at a time outside chunk data, data in bulk.
#include "http/chunked.hpp"

#include "http/ascii.hpp"

namespace http {
namespace {

// Sixteen hex digits fill 64 bits, so a size that fits can never overflow `remaining_`.
constexpr std::size_t maxSizeDigits = 16;
// Extensions and trailers are thrown away unread; the bounds stop a peer from keeping the
// connection busy with an endless size line or trailer section.
constexpr std::size_t maxSizeLineBytes = 4096;
constexpr std::size_t maxTrailerBytes = 16384;

bool isControlOtherThanTab(char c) {
    const auto byte = static_cast<unsigned char>(c);
    return (byte < 0x20 && c != '\t') || byte == 0x7f;
}

} // namespace

ChunkedBody::Status ChunkedBody::feed(std::string_view bytes, std::size_t& consumed) {
    std::size_t used = 0;
    while (used < bytes.size() && state_ != State::Done && state_ != State::Failed) {
        if (state_ == State::Data) {
            const std::size_t available = bytes.size() - used;
            const std::size_t take =
                remaining_ < available ? static_cast<std::size_t>(remaining_) : available;
            used += take;
            remaining_ -= take;
            decoded_ += take;
            if (remaining_ == 0) state_ = State::DataCR;
            continue;
        }
        if (!step(bytes[used])) {
            state_ = State::Failed;
            break;
        }
        ++used;
    }
    consumed += used;
    if (state_ == State::Done) return Status::Done;
    if (state_ == State::Failed) return Status::Malformed;
    return Status::NeedMore;
}

// Line ends must be CRLF here: the body's framing decides where the next request starts, so
// it gets none of the leniency that request heads get.
bool ChunkedBody::step(char c) {
    switch (state_) {
    case State::Size:
    case State::SizeBlanks:
    case State::Extension:
        if (c != '\r' && ++lineBytes_ > maxSizeLineBytes) return false;
        break;
    case State::TrailerStart:
    case State::TrailerName:
    case State::TrailerValue:
    case State::TrailerLF:
        if (!(state_ == State::TrailerStart && c == '\r') && ++trailerBytes_ > maxTrailerBytes) {
            return false;
        }
        break;
    default:
        break;
    }

    switch (state_) {
    case State::Size:
        if (isHexDigit(c)) {
            if (++digits_ > maxSizeDigits) return false;
            remaining_ = remaining_ * 16 + static_cast<std::uint64_t>(hexValue(c));
            return true;
        }
        if (digits_ == 0) return false;
        if (c == ' ' || c == '\t') {
            state_ = State::SizeBlanks;
        } else if (c == ';') {
            state_ = State::Extension;
        } else if (c == '\r') {
            state_ = State::SizeLF;
        } else {
            return false;
        }
        return true;
    case State::SizeBlanks:
        if (c == ';') state_ = State::Extension;
        return c == ' ' || c == '\t' || c == ';';
    case State::Extension:
        if (c == '\r') {
            state_ = State::SizeLF;
            return true;
        }
        return !isControlOtherThanTab(c);
    case State::SizeLF:
        if (c != '\n') return false;
        state_ = remaining_ == 0 ? State::TrailerStart : State::Data;
        digits_ = 0;
        lineBytes_ = 0;
        return true;
    case State::DataCR:
        state_ = State::DataLF;
        return c == '\r';
    case State::DataLF:
        state_ = State::Size;
        return c == '\n';
    case State::TrailerStart:
        if (c == '\r') {
            state_ = State::FinalLF;
            return true;
        }
        state_ = State::TrailerName;
        return isTokenChar(c);
    case State::TrailerName:
        if (c == ':') state_ = State::TrailerValue;
        return c == ':' || isTokenChar(c);
    case State::TrailerValue:
        if (c == '\r') {
            state_ = State::TrailerLF;
            return true;
        }
        return !isControlOtherThanTab(c);
    case State::TrailerLF:
        state_ = State::TrailerStart;
        return c == '\n';
    case State::FinalLF:
        state_ = State::Done;
        return c == '\n';
    case State::Data:
    case State::Done:
    case State::Failed:
        break;
    }
    return false;
}

} // namespace http
