// The request-head grammar and the checks a head must pass after it.
#include "http/request_parser.hpp"

#include "http/ascii.hpp"
#include "http/byte_scan.hpp"

#include <array>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <type_traits>

namespace http {
namespace {

// A verdict inside the parser, one small integer that passes in a register: a ParseError's
// value, or one of these. It becomes a ParseOutcome once, on the way out.
enum Verdict : int { parsed = -1, needMore = -2, unsure = -3 };

constexpr Verdict fault(ParseError error) { return static_cast<Verdict>(error); }

ParseOutcome outcomeOf(Verdict verdict) {
    if (verdict == parsed) return ParseOutcome::parsed();
    if (verdict == needMore || verdict == unsure) return ParseOutcome::needMore();
    return ParseOutcome::fault(static_cast<ParseError>(verdict));
}

// No real body comes near 2^63 bytes; refusing more keeps every length inside a signed 64-bit
// count for whoever does arithmetic on it later.
constexpr std::uint64_t maxContentLength = std::numeric_limits<std::int64_t>::max();

// A line ends at LF; a CR right before it belongs to the line end, any other CR stays in the
// line and is judged by whatever grammar the line has.
std::string_view withoutLineEnd(std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return line;
}

// The bytes that no request-target may hold: controls, the blank and DEL.
constexpr ByteSet targetExcluded = [] {
    ByteSet set;
    for (int c = 0; c <= 0x20; ++c)
        set.add(static_cast<char>(c));
    set.add('\x7f');
    return set;
}();

// "HTTP/" DIGIT "." DIGIT, nothing more.
bool parseVersion(std::string_view text, Request& request) {
    if (text.size() != 8 || text.substr(0, 5) != "HTTP/" || !isDigit(text[5]) || text[6] != '.' ||
        !isDigit(text[7])) {
        return false;
    }
    request.major = text[5] - '0';
    request.minor = text[7] - '0';
    return true;
}

bool hasValidEscapes(std::string_view path) {
    for (std::size_t i = path.find('%'); i != std::string_view::npos; i = path.find('%', i + 3)) {
        if (i + 2 >= path.size() || !isHexDigit(path[i + 1]) || !isHexDigit(path[i + 2])) {
            return false;
        }
    }
    return true;
}

// Absolute-form, scheme "://" authority...: sets `rest` to what follows the "//". False when
// `target` does not start with a URI scheme.
bool stripScheme(std::string_view target, std::string_view& rest) {
    const std::size_t colon = target.find("://");
    if (colon == std::string_view::npos || colon == 0 || !isAlpha(target[0])) return false;
    for (char c : target.substr(1, colon - 1)) {
        if (!isAlpha(c) && !isDigit(c) && c != '+' && c != '-' && c != '.') return false;
    }
    rest = target.substr(colon + 3);
    return true;
}

// CONNECT names a tunnel end as host ":" port, with no path, query or user part.
bool isAuthorityForm(std::string_view target) {
    if (target.find_first_of("/?#@") != std::string_view::npos) return false;
    const std::size_t colon = target.rfind(':');
    if (colon == std::string_view::npos || colon == 0 || colon + 1 == target.size()) return false;
    for (char c : target.substr(colon + 1)) {
        if (!isDigit(c)) return false;
    }
    return true;
}

bool parseTarget(std::string_view target, Request& request) {
    if (target.empty()) return false;
    for (char c : target) {
        if (targetExcluded.contains(c)) return false;
    }
    request.target = target;
    if (target == "*") {
        request.isAsterisk = true;
        return true;
    }
    std::string_view pathAndQuery;
    std::string_view afterScheme;
    if (target.front() == '/') {
        pathAndQuery = target;
    } else if (stripScheme(target, afterScheme)) {
        const std::size_t authorityEnd = afterScheme.find_first_of("/?");
        if (authorityEnd != std::string_view::npos) pathAndQuery = afterScheme.substr(authorityEnd);
    } else if (request.method == "CONNECT" && isAuthorityForm(target)) {
        return true;
    } else {
        return false;
    }
    const std::size_t question = pathAndQuery.find('?');
    request.rawPath = pathAndQuery.substr(0, question);
    if (question != std::string_view::npos) {
        request.query = pathAndQuery.substr(question + 1);
        request.hasQuery = true;
    }
    // Only the path is decoded later; the query goes to the handler as it came.
    return hasValidEscapes(request.rawPath);
}

// method SP request-target SP HTTP-version, single spaces. Fills the request-line fields.
bool parseRequestLine(std::string_view line, Request& request) {
    const std::size_t firstSpace = line.find(' ');
    const std::size_t lastSpace = line.rfind(' ');
    if (firstSpace == std::string_view::npos || firstSpace == lastSpace) return false;
    request.method = line.substr(0, firstSpace);
    if (!isToken(request.method)) return false;
    if (!parseVersion(line.substr(lastSpace + 1), request)) return false;
    if (!parseTarget(line.substr(firstSpace + 1, lastSpace - firstSpace - 1), request)) {
        return false;
    }
    request.isPreface =
        request.method == "PRI" && request.isAsterisk && request.major == 2 && request.minor == 0;
    return true;
}

// The shape every field line must have before its name and value are judged. A line opening
// with a blank would continue the previous value (obs-fold), which we refuse outright.
bool isFieldLineShaped(std::string_view line) {
    return !line.empty() && line.front() != ' ' && line.front() != '\t' &&
           line.find(':') != std::string_view::npos;
}

bool parseContentLength(std::string_view value, std::uint64_t& length) {
    if (value.empty()) return false;
    std::uint64_t total = 0;
    for (char c : value) {
        if (!isDigit(c)) return false;
        const auto digit = static_cast<std::uint64_t>(c - '0');
        if (total > (maxContentLength - digit) / 10) return false;
        total = total * 10 + digit;
    }
    length = total;
    return true;
}

constexpr ByteSet hostChars("!$%&'()*+,-.:;=[]_~", true);

bool isValidHost(std::string_view host) {
    // Every byte is looked up, four to a branch: `&`, not `&&`.
    const auto allowed = [](char c) { return static_cast<unsigned>(hostChars.contains(c)); };
    std::size_t i = 0;
    for (; i + 4 <= host.size(); i += 4) {
        if ((allowed(host[i]) & allowed(host[i + 1]) & allowed(host[i + 2]) &
             allowed(host[i + 3])) == 0) {
            return false;
        }
    }
    for (; i < host.size(); ++i) {
        if (!hostChars.contains(host[i])) return false;
    }
    return true;
}

bool isValidFieldValue(std::string_view value) {
    for (char c : value) {
        if (isValueControl(c)) return false;
    }
    return true;
}

// A lowercase text known when the parser is compiled, for comparisons a word at a time.
template <std::size_t N> struct Lowercase {
    static constexpr std::size_t size = N - 1;
    char text[N];
    char letters[N]; // 0x20 where `text` has a letter, 0 elsewhere
    consteval Lowercase(const char (&lower)[N]) : text{}, letters{} {
        for (std::size_t i = 0; i < N; ++i) {
            text[i] = lower[i];
            letters[i] = lower[i] >= 'a' && lower[i] <= 'z' ? '\x20' : '\0';
        }
    }
};

// Whether the `Want.size` bytes at `text` spell `Want` regardless of case, four or more bytes.
// A word at a time: OR-ing 0x20 into a byte lowers a letter, and it is done only where `Want`
// has a letter, so no other byte can pass for the one wanted.
template <Lowercase Want> bool spells(const char* text) {
    constexpr std::size_t size = Want.size;
    static_assert(size >= 4);
    constexpr std::size_t step = size >= 8 ? 8 : 4;
    using Word = std::conditional_t<step == 8, std::uint64_t, std::uint32_t>;
    const auto differs = [&](std::size_t at) {
        Word have;
        Word want;
        Word letters;
        std::memcpy(&have, text + at, step);
        std::memcpy(&want, Want.text + at, step);
        std::memcpy(&letters, Want.letters + at, step);
        return static_cast<Word>(have | letters) ^ want;
    };
    // Word by word, the last overlapping the one before it; one branch for the lot.
    Word any = differs(size - step);
    for (std::size_t at = 0; at + step < size; at += step)
        any |= differs(at);
    return any == 0;
}

template <Lowercase Want> bool spells(std::string_view text) {
    return text.size() == Want.size && spells<Want>(text.data());
}

// Reads the line that starts at `pos`, without its line end, and moves `pos` past it; false when
// no LF ends it yet.
bool takeLine(std::string_view bytes, std::size_t& pos, std::string_view& line) {
    const void* found =
        pos < bytes.size() ? std::memchr(bytes.data() + pos, '\n', bytes.size() - pos) : nullptr;
    if (found == nullptr) return false;
    const auto lf = static_cast<std::size_t>(static_cast<const char*>(found) - bytes.data());
    line = withoutLineEnd(bytes.substr(pos, lf - pos));
    pos = lf + 1;
    return true;
}

// The options of a Connection field that the server acts on, read in one pass over its list.
// Out of line: inlined, it makes the quick head reader's loop larger, and every head slower,
// for a field that many heads do not carry.
[[gnu::noinline]] void noteConnectionOptions(std::string_view list, Request& request) {
    // Nearly every list is one of these alone.
    if (spells<"keep-alive">(list)) {
        request.wantsKeepAlive = true;
        return;
    }
    if (spells<"close">(list)) {
        request.wantsClose = true;
        return;
    }
    forEachListElement(list, [&request](std::string_view option) {
        if (spells<"close">(option)) request.wantsClose = true;
        if (spells<"keep-alive">(option)) request.wantsKeepAlive = true;
    });
}

// What a head's fields say, gathered field by field and judged once the head is whole. Both
// ways of reading a head below feed it, so they cannot differ in what a field means.
struct FieldFacts {
    std::string_view encoding;
    std::uint64_t length = 0;
    // Counts of lines: a head holds fewer than maxHeadBytes of them.
    std::uint32_t hostFields = 0;
    std::uint32_t encodingFields = 0;
    // Counted by the general reader alone: only a preface needs it, and the quick reader reads
    // none.
    std::uint32_t fieldLines = 0;
    bool malformed = false; // a field's fault that only the whole head may report
    bool hasLength = false;
    bool hasBadName = false;
    bool hasBadValue = false;

    // Whether the field named `name`, a token, may be one that matters: most fields are none of
    // them, and their names' sizes and first letters rule them out in one step.
    static bool mayMatter(std::string_view name) {
        // The lowercase first letter of the field that matters with a name of each size.
        static constexpr auto firstLetters = [] {
            std::array<char, 32> letters{};
            for (std::string_view known :
                 {"host", "expect", "connection", "content-length", "transfer-encoding"}) {
                letters[known.size()] = known.front();
            }
            return letters;
        }();
        // OR-ing 0x20 lowers a letter, and gives no byte 0.
        return name.size() < firstLetters.size() &&
               firstLetters[name.size()] == static_cast<char>(name.front() | 0x20);
    }

    // One well-formed field line: a token name and its value, blanks trimmed.
    void note(std::string_view name, std::string_view value, Request& request) {
        ++fieldLines;
        if (mayMatter(name)) noteNamed(name, value, request);
    }

    // One field that mayMatter, and its value, whose blanks are trimmed only once the name is
    // known to matter.
    void noteNamed(std::string_view name, std::string_view untrimmed, Request& request) {
        const auto value = [untrimmed] { return trimBlanks(untrimmed); };
        switch (name.size()) {
        case 4:
            if (spells<"host">(name.data())) {
                if (++hostFields > 1) malformed = true;
                request.host = value();
                request.hasHost = true;
            }
            return;
        case 14:
            if (spells<"content-length">(name.data())) {
                std::uint64_t fieldLength = 0;
                if (!parseContentLength(value(), fieldLength) ||
                    (hasLength && fieldLength != length)) {
                    malformed = true;
                }
                hasLength = true;
                length = fieldLength;
            }
            return;
        case 17:
            if (spells<"transfer-encoding">(name.data())) {
                ++encodingFields;
                encoding = value();
            }
            return;
        case 10:
            if (spells<"connection">(name.data())) {
                noteConnectionOptions(value(), request);
            }
            return;
        case 6:
            if (spells<"expect">(name.data())) {
                // One expectation we cannot meet spoils the lot.
                if (!equalsIgnoringCase(value(), "100-continue")) {
                    request.expect = Expectation::Other;
                } else if (request.expect == Expectation::None) {
                    request.expect = Expectation::Continue;
                }
            }
            return;
        default:
            return;
        }
    }

    // Judges the whole head, `headLength` bytes of `bytes`. Faults are checked in a fixed order
    // so that a request with several faults always gets the same reply: framing faults first
    // (they leave the connection unusable), then version, then what the request must contain.
    Verdict judge(std::string_view bytes, std::size_t headLength, Request& request) const {
        request.head = bytes.substr(0, headLength);
        request.headLength = headLength;
        if (malformed) return fault(ParseError::Malformed);

        // RFC 9112 §6.1: Transfer-Encoding beside Content-Length smells of request smuggling,
        // and a 1.0 message cannot carry Transfer-Encoding at all; both are framed one way and
        // the connection is closed after the reply rather than trusted with another request.
        if (encodingFields > 0 && request.atLeast(1, 1)) {
            if (encodingFields != 1 || !equalsIgnoringCase(encoding, "chunked")) {
                return fault(ParseError::UnsupportedTransferEncoding);
            }
            request.framing = BodyFraming::Chunked;
            request.mustClose = hasLength;
        } else if (encodingFields > 0) {
            request.mustClose = true;
        }
        // An explicit "Content-Length: 0" is framed as Length too, so the framing says what the
        // client sent.
        if (request.framing != BodyFraming::Chunked && hasLength) {
            request.framing = BodyFraming::Length;
            request.contentLength = length;
        }

        // The HTTP/2 preface is exactly "PRI * HTTP/2.0" and a blank line; with fields it is
        // just a request in a version we do not speak.
        if (fieldLines > 0) request.isPreface = false;
        if (request.major != 1 && !request.isPreface) return fault(ParseError::UnsupportedVersion);
        if (request.atLeast(1, 1) && !request.isPreface && request.method != "CONNECT" &&
            !request.hasHost) {
            return fault(ParseError::MissingHost);
        }
        if (!isValidHost(request.host)) return fault(ParseError::MalformedHost);
        if (hasBadName) return fault(ParseError::InvalidHeaderName);
        if (hasBadValue) return fault(ParseError::InvalidHeaderValue);
        return parsed;
    }
};

// Judges the head at the start of `bytes`, which ends with its blank line, or NeedMore when the
// bytes end first. Any head at all: a broken request line or a line that cannot be a field line
// is reported at once, as an incomplete head would be; every other fault waits for the whole
// head.
Verdict readAnyHead(std::string_view bytes, Request& request) {
    std::size_t pos = 0;
    std::string_view line;
    if (!takeLine(bytes, pos, line)) return needMore;
    if (!parseRequestLine(line, request)) return fault(ParseError::Malformed);

    FieldFacts facts;
    for (;;) {
        if (!takeLine(bytes, pos, line)) return needMore;
        if (line.empty()) break;
        // A name that is a token runs up to the first colon: found in one pass.
        std::size_t colon = 0;
        while (colon < line.size() && isTokenChar(line[colon]))
            ++colon;
        if (colon == 0 || colon == line.size() || line[colon] != ':') {
            if (!isFieldLineShaped(line)) return fault(ParseError::Malformed);
            ++facts.fieldLines;
            facts.hasBadName = true;
            continue;
        }
        const std::string_view value = trimBlanks(line.substr(colon + 1));
        if (!isValidFieldValue(value)) facts.hasBadValue = true;
        facts.note(line.substr(0, colon), value, request);
    }
    return facts.judge(bytes, pos, request);
}

// The bytes a request-target runs over until the blank after it, and the two of them that the
// target's grammar looks at again.
enum class TargetByte : std::uint8_t { Plain, Question, Percent, End };
constexpr auto targetBytes = [] {
    std::array<TargetByte, 256> kinds{};
    for (int c = 0; c < 256; ++c) {
        if (targetExcluded.contains(static_cast<char>(c))) kinds[c] = TargetByte::End;
    }
    kinds['?'] = TargetByte::Question;
    kinds['%'] = TargetByte::Percent;
    return kinds;
}();

// No whole head is shorter: a one-letter method, " / HTTP/1.x" and two line ends.
constexpr std::size_t shortestHead = 16;
// Nor is one with a field line shorter than this: the line takes at least "a:" and its CRLF.
constexpr std::size_t shortestHeadWithField = shortestHead + 4;

// Bit i set where byte i of the 64 from `block` isUnusualHeadByte; the bits past `end` are
// clear. Reads no byte past `end`, nor before the 16 bytes that end there.
std::uint64_t unusualHeadBytes(const char* block, const char* end) {
    return end - block >= 64 ? unusualIn64(block) : unusualInLast(block, end);
}

// Whether `p` holds CR LF.
bool isLineEnd(const char* p) {
    std::uint16_t pair;
    std::uint16_t lineEnd;
    std::memcpy(&pair, p, 2);
    std::memcpy(&lineEnd, "\r\n", 2);
    return pair == lineEnd;
}

// The end of a quick head: at `line` there must be a blank line, CRLF.
Verdict blankLine(std::string_view bytes, const char* line, const FieldFacts& facts,
                  Request& request) {
    const char* const end = bytes.data() + bytes.size();
    if (end - line < 2 || line[0] != '\r' || line[1] != '\n') return unsure;
    return facts.judge(bytes, static_cast<std::size_t>(line + 2 - bytes.data()), request);
}

// The head of an ordinary request judged the quick way: an origin-form target, HTTP/1.x, every
// line ending in CRLF, every field line a token, a colon and a value of printable ASCII.
// `unsure` for anything else, a head that has not all arrived included; readAnyHead judges
// those. Whatever else it returns is what readAnyHead would.
Verdict readOrdinaryHead(std::string_view bytes, Request& request) {
    if (bytes.size() < shortestHead) return unsure;
    const char* const begin = bytes.data();
    const char* const end = begin + bytes.size();

    const char* p = skipToken(begin, end);
    if (p == begin || p == end || *p != ' ') return unsure;
    request.method = {begin, static_cast<std::size_t>(p - begin)};
    const char* const target = ++p;
    if (p == end || *p != '/') return unsure;
    const char* question = nullptr;
    bool escapes = false;
    for (;; ++p) {
        if (p == end) return unsure;
        const TargetByte kind = targetBytes[static_cast<unsigned char>(*p)];
        if (kind == TargetByte::Plain) continue;
        if (kind == TargetByte::End) break;
        if (kind == TargetByte::Percent) {
            escapes = true;
        } else if (question == nullptr) {
            question = p;
        }
    }
    const char* const targetEnd = p;
    request.target = {target, static_cast<std::size_t>(targetEnd - target)};
    constexpr std::string_view version = " HTTP/1.";
    if (end - p < static_cast<std::ptrdiff_t>(version.size() + 3) ||
        std::string_view(p, version.size()) != version || !isDigit(p[8]) || p[9] != '\r' ||
        p[10] != '\n') {
        return unsure;
    }
    request.minor = p[8] - '0';
    p += version.size() + 3;
    if (question == nullptr) {
        request.rawPath = {target, static_cast<std::size_t>(targetEnd - target)};
    } else {
        request.rawPath = {target, static_cast<std::size_t>(question - target)};
        request.query = {question + 1, static_cast<std::size_t>(targetEnd - question - 1)};
        request.hasQuery = true;
    }
    if (escapes && !hasValidEscapes(request.rawPath)) return unsure;

    // The field lines. In such a head the only bytes that isUnusualHeadByte are the CRLFs that
    // end its lines, so each run of them starts at a line's CR: the runs are found 64 bytes at
    // a time, and each line is read when its end is found. A line holds no unusual byte before
    // its CR, so its value needs no other check; a line that opens with one can only be the
    // blank line that ends the head, or else opens with no field name.
    FieldFacts facts;
    const char* line = p;
    if (line == end) return unsure;
    if (isUnusualHeadByte(*line)) return blankLine(bytes, line, facts, request);
    if (bytes.size() < shortestHeadWithField) return unsure;
    // Runs are looked for up to 2 bytes before the end, so that each CR found has room for its
    // LF and for the byte after them that says whether the head ends there.
    const char* const scanEnd = end - 2;
    const char* const lastNameStep = end - 17;
    std::uint64_t carried = 0; // whether the last byte of the block before was unusual
    for (const char* block = p; block < scanEnd; block += 64) {
        const std::uint64_t unusual = unusualHeadBytes(block, scanEnd);
        std::uint64_t runStarts = unusual & ~((unusual << 1) | carried);
        carried = unusual >> 63;
        for (; runStarts != 0; runStarts &= runStarts - 1) {
            const char* const cr = block + static_cast<unsigned>(std::countr_zero(runStarts));
            if (!isLineEnd(cr)) return unsure;
            std::size_t nameSize = line <= lastNameStep ? shortFieldName(line) : 0;
            if (nameSize == 0) {
                const char* const colon = fieldNameEnd(line, end);
                if (colon == nullptr) return unsure;
                nameSize = static_cast<std::size_t>(colon - line);
            }
            const std::string_view name(line, nameSize);
            if (FieldFacts::mayMatter(name)) {
                const char* const value = line + nameSize + 1;
                facts.noteNamed(name, {value, static_cast<std::size_t>(cr - value)}, request);
            }
            line = cr + 2;
            if (*line == '\r') return blankLine(bytes, line, facts, request);
        }
    }
    return unsure;
}

// Judges the head at the start of `bytes` into `request`, which starts afresh.
Verdict parseHead(std::string_view bytes, Request& request) {
    // Copied from a blank one rather than built afresh: the copy is a few wide moves, where a
    // compiler zeroes so many bytes with a string instruction that is slow to start. Not const,
    // so that the copy is not turned back into that zeroing.
    static Request blank{};
    request = blank;
    const Verdict ordinary = readOrdinaryHead(bytes, request);
    if (ordinary != unsure) return ordinary;
    request = blank;
    return readAnyHead(bytes, request);
}

// Whether a complete line, judged alone, may still begin a valid head: the request line must
// parse, and a field line must have a field line's shape.
bool isPlausibleLine(std::string_view line, bool isRequestLine) {
    if (!isRequestLine) return isFieldLineShaped(line);
    Request unused;
    return parseRequestLine(line, unused);
}

// Every line is checked in the call that completes it, so a broken request line is answered
// without waiting for a blank line that may never come. Only syntax that a single line decides
// is reported early; anything that depends on other lines waits for the whole head. A head
// that completes in this call is judged whole, and the whole judgement includes every early
// check, so a split of the bytes never changes the verdict.
Verdict readRequest(std::string_view bytes, std::size_t& scanned, Request& request) {
    const std::size_t limit = bytes.size() < maxHeadBytes ? bytes.size() : maxHeadBytes;
    std::size_t pos = scanned <= limit ? scanned : 0; // a `scanned` past these bytes is stale
    if (pos == 0) {
        // Most heads arrive whole: judge them in one pass.
        const Verdict whole = parseHead(bytes.substr(0, limit), request);
        if (whole != needMore) return whole;
    }
    // Where the line that holds `pos` starts is found only when that line is complete: a long
    // line trickling in is then searched backwards once, not on every call.
    bool knowsLineStart = pos == 0;
    std::size_t lineStart = 0;
    std::size_t firstCompleted = std::string_view::npos; // start of the first line completed here
    for (;;) {
        const void* found =
            pos < limit ? std::memchr(bytes.data() + pos, '\n', limit - pos) : nullptr;
        if (found == nullptr) break;
        const auto lf = static_cast<std::size_t>(static_cast<const char*>(found) - bytes.data());
        if (!knowsLineStart) {
            const std::size_t previousLF = bytes.rfind('\n', pos - 1);
            lineStart = previousLF == std::string_view::npos ? 0 : previousLF + 1;
            knowsLineStart = true;
        }
        if (firstCompleted == std::string_view::npos) firstCompleted = lineStart;
        const bool isBlank =
            lineStart > 0 && (lf == lineStart || (lf == lineStart + 1 && bytes[lineStart] == '\r'));
        if (isBlank) return parseHead(bytes.substr(0, lf + 1), request);
        pos = lf + 1;
        lineStart = pos;
    }
    // The head is not complete yet: judge the lines this call completed, each on its own.
    for (std::size_t start = firstCompleted; start < pos;) {
        const std::size_t lf = bytes.find('\n', start);
        if (!isPlausibleLine(withoutLineEnd(bytes.substr(start, lf - start)), start == 0)) {
            return fault(ParseError::Malformed);
        }
        start = lf + 1;
    }
    scanned = limit;
    if (bytes.size() >= maxHeadBytes) return fault(ParseError::HeaderTooLarge);
    return needMore;
}

} // namespace

ParseOutcome parseRequest(std::string_view bytes, std::size_t& scanned, Request& request) {
    return outcomeOf(readRequest(bytes, scanned, request));
}

ParseResult parseRequest(std::string_view bytes, std::size_t& scanned) {
    Request request;
    const ParseOutcome outcome = parseRequest(bytes, scanned, request);
    if (outcome.isParsed()) return request;
    if (outcome.needsMore()) return NeedMore{};
    return outcome.error();
}

namespace detail {

ParseOutcome parseAnyHead(std::string_view bytes, Request& request) {
    return outcomeOf(readAnyHead(bytes, request));
}

std::optional<ParseOutcome> parseOrdinaryHead(std::string_view bytes, Request& request) {
    const Verdict verdict = readOrdinaryHead(bytes, request);
    if (verdict == unsure) return std::nullopt;
    return outcomeOf(verdict);
}

} // namespace detail

} // namespace http
