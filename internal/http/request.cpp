#include "http/request.hpp"

#include "http/ascii.hpp"

namespace http {

// The parser has already vetted `head`, so every line ends in LF and the field lines come
// between the request line and the blank line.
std::string_view Request::header(std::string_view name) const {
    std::size_t pos = head.find('\n');
    while (pos != std::string_view::npos && pos + 1 < head.size()) {
        const std::size_t start = pos + 1;
        pos = head.find('\n', start);
        std::string_view line = head.substr(start, pos - start);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        const std::size_t colon = line.find(':');
        if (colon == std::string_view::npos) break; // the blank line that ends the head
        if (equalsIgnoringCase(line.substr(0, colon), name)) {
            return trimBlanks(line.substr(colon + 1));
        }
    }
    return {};
}

} // namespace http
