// Feeds arbitrary bytes to parseRequest whole and cut in two, checking that the cut never
// changes the verdict and that every view stays inside the input; and to the two ways of reading
// a whole head, checking that the quick one, where it answers, answers as the other does.
#include "http/request_parser.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <variant>

namespace {

void check(bool fact) {
    if (!fact) std::abort();
}

bool isInside(std::string_view view, std::string_view input) {
    return view.empty() || (view.data() >= input.data() &&
                            view.data() + view.size() <= input.data() + input.size());
}

// A cut point that the fuzzer steers through the input without giving up any byte for it.
std::size_t cutPoint(std::string_view input) {
    std::uint32_t hash = 2166136261u;
    for (char c : input)
        hash = (hash ^ static_cast<unsigned char>(c)) * 16777619u;
    return hash % (input.size() + 1);
}

void checkRequest(const http::Request& request, std::string_view input) {
    check(request.headLength <= input.size());
    check(request.head.data() == input.data() && request.head.size() == request.headLength);
    for (std::string_view view : {request.method, request.target, request.rawPath, request.query,
                                  request.host, request.path}) {
        check(isInside(view, request.head));
    }
}

bool sameVerdict(const http::ParseResult& a, const http::ParseResult& b) {
    if (a.index() != b.index()) return false;
    if (const auto* error = std::get_if<http::ParseError>(&a)) {
        return *error == std::get<http::ParseError>(b);
    }
    if (const auto* request = std::get_if<http::Request>(&a)) {
        const http::Request& other = std::get<http::Request>(b);
        return request->headLength == other.headLength && request->framing == other.framing &&
               request->contentLength == other.contentLength;
    }
    return true;
}

bool sameView(std::string_view a, std::string_view b) {
    return a.data() == b.data() && a.size() == b.size();
}

// Every field, views by where they point.
bool sameRequest(const http::Request& a, const http::Request& b) {
    return sameView(a.method, b.method) && sameView(a.target, b.target) &&
           sameView(a.rawPath, b.rawPath) && sameView(a.query, b.query) &&
           a.hasQuery == b.hasQuery && sameView(a.path, b.path) && a.major == b.major &&
           a.minor == b.minor && a.isAsterisk == b.isAsterisk && a.isPreface == b.isPreface &&
           sameView(a.host, b.host) && a.hasHost == b.hasHost && a.framing == b.framing &&
           a.contentLength == b.contentLength && a.wantsClose == b.wantsClose &&
           a.wantsKeepAlive == b.wantsKeepAlive && a.mustClose == b.mustClose &&
           a.expect == b.expect && sameView(a.head, b.head) && a.headLength == b.headLength;
}

void checkQuickReadAgrees(std::string_view input) {
    http::Request quick;
    const auto quickOutcome = http::detail::parseOrdinaryHead(input, quick);
    if (!quickOutcome) return;
    http::Request any;
    const http::ParseOutcome anyOutcome = http::detail::parseAnyHead(input, any);
    check(*quickOutcome == anyOutcome);
    if (anyOutcome.isParsed()) check(sameRequest(quick, any));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    checkQuickReadAgrees(input);

    std::size_t scanned = 0;
    const http::ParseResult whole = http::parseRequest(input, scanned);
    check(scanned <= input.size());
    if (const auto* request = std::get_if<http::Request>(&whole)) checkRequest(*request, input);

    // The first piece alone may already give the verdict; if not, the rest must give the same
    // one as the whole did.
    const std::size_t cut = cutPoint(input);
    std::size_t carried = 0;
    http::ParseResult split = http::parseRequest(input.substr(0, cut), carried);
    check(carried <= cut);
    if (std::holds_alternative<http::NeedMore>(split)) {
        split = http::parseRequest(input, carried);
        check(carried <= input.size());
    }
    if (const auto* request = std::get_if<http::Request>(&split)) checkRequest(*request, input);
    check(sameVerdict(whole, split));

    // Byte by byte, as a slow client sends it; `scanned` keeps this linear.
    std::size_t trickleScanned = 0;
    http::ParseResult trickled = http::NeedMore{};
    for (std::size_t n = 0; n <= input.size(); ++n) {
        trickled = http::parseRequest(input.substr(0, n), trickleScanned);
        check(trickleScanned <= n);
        if (!std::holds_alternative<http::NeedMore>(trickled)) break;
    }
    check(sameVerdict(whole, trickled));
    return 0;
}
