// Path cleaning, percent-decoding and redirect-target resolution, over caller-owned buffers.
#include "http/path.hpp"

#include "http/ascii.hpp"

#include <algorithm>

namespace http {
namespace {

// Lexical cleaning of `path` into `out`. A rooted result always starts with "/"; a relative one
// keeps the ".." segments that climb above its start and is "." when nothing is left. No "/" is
// left at the end except for the root; callers restore one where they want it.
void cleanPath(std::string_view path, bool rooted, std::string& out) {
    out.clear();
    out.reserve(path.size() + 1); // it never grows longer, but for the "." of nothing left
    std::size_t floor = 0;        // ".." never removes what lies before this
    if (rooted) {
        out.push_back('/');
        floor = 1;
    }
    const std::size_t segmentsStart = out.size();
    std::size_t r = 0;
    while (r < path.size()) {
        if (path[r] == '/') {
            ++r;
            continue;
        }
        std::size_t end = path.find('/', r);
        if (end == std::string_view::npos) end = path.size();
        const std::string_view segment = path.substr(r, end - r);
        r = end;
        if (segment == ".") continue;
        if (segment == "..") {
            if (out.size() > floor) {
                std::size_t w = out.size() - 1;
                while (w > floor && out[w] != '/')
                    --w;
                out.resize(w);
            } else if (!rooted) {
                if (!out.empty()) out.push_back('/');
                out += "..";
                floor = out.size();
            }
            continue;
        }
        if (out.size() != segmentsStart) out.push_back('/');
        out += segment;
    }
    if (out.empty()) out = ".";
}

bool isControl(unsigned char c) { return c < 0x20 || c == 0x7f; }

bool isEscapeAt(std::string_view s, std::size_t i) {
    return i + 2 < s.size() && s[i] == '%' && isHexDigit(s[i + 1]) && isHexDigit(s[i + 2]);
}

// Whether a redirect target goes out as written: it has a scheme or a host, so there is nothing
// to resolve, or it is not a URL reference at all, so there is nothing sound to resolve.
bool keepsTargetAsWritten(std::string_view target) {
    bool inFirstSegment = true;
    for (std::size_t i = 0; i < target.size(); ++i) {
        const char c = target[i];
        if (isControl(static_cast<unsigned char>(c))) return true;
        if (c == '%' && !isEscapeAt(target, i)) return true;
        if (!inFirstSegment) continue;
        // A colon in the first segment either ends a scheme or, after anything but a scheme,
        // makes the reference unparsable (":x", "1a:b"): both leave the target alone.
        if (c == ':') return true;
        inFirstSegment = c != '/' && c != '?' && c != '#';
    }
    // "//" opens an authority; "///" is a path whose authority is empty, and so is "//" with
    // nothing before the next "/", "?" or "#": neither names a host.
    if (target.starts_with("//") && !target.starts_with("///")) {
        std::string_view authority = target.substr(2);
        authority = authority.substr(0, authority.find_first_of("/?#"));
        const std::size_t at = authority.rfind('@');
        const std::string_view host =
            at == std::string_view::npos ? authority : authority.substr(at + 1);
        return !host.empty();
    }
    return false;
}

// Whether `raw` is its own canonical form: rooted, with no empty, "." or ".." segment but for
// an empty last one (a trailing "/"). Most paths are, and this is cheaper than cleaning them.
bool isCanonical(std::string_view raw) {
    if (raw.empty() || raw.front() != '/') return false;
    for (std::size_t start = 1; start < raw.size();) { // start of a segment
        const std::size_t end = std::min(raw.find('/', start), raw.size());
        const std::string_view segment = raw.substr(start, end - start);
        if ((segment.empty() && end < raw.size()) || segment == "." || segment == "..") {
            return false;
        }
        start = end + 1;
    }
    return true;
}

} // namespace

bool isCanonicalPath(std::string_view raw) { return isCanonical(raw); }

void canonicalPath(std::string_view raw, std::string& out) {
    if (isCanonical(raw)) {
        out.assign(raw);
        return;
    }
    if (raw.empty()) {
        out.assign("/");
        return;
    }
    // Cleaning as rooted supplies a missing leading "/".
    cleanPath(raw, true, out);
    if (raw.back() == '/' && out.size() > 1) out.push_back('/');
}

void percentDecode(std::string_view raw, std::string& out) {
    const std::size_t percent = raw.find('%');
    out.assign(raw.substr(0, percent));
    if (percent == std::string_view::npos) return;
    for (std::size_t i = percent; i < raw.size(); ++i) {
        if (isEscapeAt(raw, i)) {
            out.push_back(static_cast<char>(hexValue(raw[i + 1]) * 16 + hexValue(raw[i + 2])));
            i += 2;
        } else {
            out.push_back(raw[i]);
        }
    }
}

std::string_view resolveRedirectTarget(std::string_view requestPath, std::string_view target,
                                       std::string& joined, std::string& out) {
    if (keepsTargetAsWritten(target)) return target;
    // A rooted target whose path is already clean resolves to itself, however long it is.
    if (isCanonical(target.substr(0, target.find('?')))) return target;
    joined.clear();
    if (!target.starts_with('/')) {
        const std::string_view base = requestPath.empty() ? "/" : requestPath;
        const std::size_t slash = base.rfind('/');
        if (slash != std::string_view::npos) joined.append(base.substr(0, slash + 1));
    }
    joined.append(target);
    const std::string_view whole = joined;
    const std::size_t question = whole.find('?');
    const std::string_view rest = whole.substr(0, question);
    cleanPath(rest, rest.starts_with('/'), out);
    if (rest.ends_with('/') && !out.ends_with('/')) out.push_back('/');
    if (question != std::string_view::npos) out.append(whole.substr(question));
    return out;
}

} // namespace http
