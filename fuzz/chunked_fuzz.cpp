// Feeds arbitrary bytes to ChunkedBody whole and cut in two: the cut must not change the
// outcome, and nothing past the input (or past the body's end) is consumed.
#include "http/chunked.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

namespace {

void check(bool fact) {
    if (!fact) std::abort();
}

// A cut point that the fuzzer steers through the input without giving up any byte for it.
std::size_t cutPoint(std::string_view input) {
    std::uint32_t hash = 2166136261u;
    for (char c : input)
        hash = (hash ^ static_cast<unsigned char>(c)) * 16777619u;
    return hash % (input.size() + 1);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using Status = http::ChunkedBody::Status;
    const std::string_view input(reinterpret_cast<const char*>(data), size);

    http::ChunkedBody whole;
    std::size_t wholeConsumed = 0;
    const Status wholeStatus = whole.feed(input, wholeConsumed);
    check(wholeConsumed <= input.size());
    check(wholeStatus != Status::NeedMore || wholeConsumed == input.size());
    check(whole.decoded() <= wholeConsumed);

    const std::size_t cut = cutPoint(input);
    http::ChunkedBody split;
    std::size_t splitConsumed = 0;
    Status splitStatus = split.feed(input.substr(0, cut), splitConsumed);
    check(splitConsumed <= cut);
    if (splitStatus == Status::NeedMore) {
        check(splitConsumed == cut);
        splitStatus = split.feed(input.substr(splitConsumed), splitConsumed);
    }
    check(splitStatus == wholeStatus);
    check(splitConsumed == wholeConsumed);
    check(split.decoded() == whole.decoded());

    http::ChunkedBody trickled;
    std::size_t trickledConsumed = 0;
    Status trickledStatus = Status::NeedMore;
    for (std::size_t i = 0; i < input.size() && trickledStatus == Status::NeedMore; ++i) {
        trickledStatus = trickled.feed(input.substr(i, 1), trickledConsumed);
    }
    check(trickledStatus == wholeStatus);
    check(trickledConsumed == wholeConsumed);
    check(trickled.decoded() == whole.decoded());

    // Once done, the body takes nothing more.
    if (wholeStatus == Status::Done) {
        std::size_t more = 0;
        check(whole.feed(input, more) == Status::Done && more == 0);
    }
    return 0;
}
