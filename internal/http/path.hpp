// Paths as the router and the redirect reply see them: the canonical form of a request path,
// percent-decoding, and the resolution of a redirect target against the request's path.
#pragma once

#include <string>
#include <string_view>

namespace http {

// Writes `raw`, a request path still percent-encoded, in canonical form to `out`: rooted, one
// "/" between segments, no "." segments, each ".." removing the segment before it (dropped at
// the root), and a trailing "/" exactly when `raw` ends in "/" (so "/a/." gives "/a" but "/a/./"
// gives "/a/"). Escapes are plain bytes here: "%2F" never separates and "%2E" is never a dot.
void canonicalPath(std::string_view raw, std::string& out);
// Whether `raw` is its own canonical form, which most paths are: cheaper than making it.
bool isCanonicalPath(std::string_view raw);

// Writes `raw` to `out` with each "%" and two hex digits replaced by that byte; a "%" not
// followed by two hex digits stays as it is.
void percentDecode(std::string_view raw, std::string& out);

// The target a redirect sends. A target with a scheme or a host, or one that is not a valid URL
// reference, comes back unchanged as a view of `target`. Any other target is put under the
// directory of `requestPath` unless it starts with "/", cleaned up to its first "?" (keeping a
// trailing "/"), given back its "?" part, and returned as a view of `out`. `joined` is scratch.
std::string_view resolveRedirectTarget(std::string_view requestPath, std::string_view target,
                                       std::string& joined, std::string& out);

} // namespace http
