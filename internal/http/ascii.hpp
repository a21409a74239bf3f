// Byte classes and case-blind comparison from the HTTP grammar, independent of locale.
#pragma once

#include <string_view>

namespace http {

constexpr char toLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

constexpr bool equalsIgnoringCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (toLower(a[i]) != toLower(b[i])) return false;
    }
    return true;
}

constexpr bool isDigit(char c) { return c >= '0' && c <= '9'; }
constexpr bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
constexpr bool isHexDigit(char c) {
    return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
constexpr int hexValue(char c) { return isDigit(c) ? c - '0' : toLower(c) - 'a' + 10; }

// A set of bytes, looked up in one step.
class ByteSet {
  public:
    constexpr ByteSet() = default;
    constexpr explicit ByteSet(std::string_view members, bool lettersAndDigits = false) {
        for (char c : members)
            add(c);
        if (!lettersAndDigits) return;
        for (char c = '0'; c <= '9'; ++c)
            add(c);
        for (char c = 'a'; c <= 'z'; ++c) {
            add(c);
            add(static_cast<char>(c - 32));
        }
    }
    constexpr void add(char c) { members_[static_cast<unsigned char>(c)] = true; }
    constexpr bool contains(char c) const { return members_[static_cast<unsigned char>(c)]; }

  private:
    bool members_[256] = {};
};

// tchar of RFC 9110: the bytes of a method or a field name.
inline constexpr ByteSet tokenChars("!#$%&'*+-.^_`|~", true);

constexpr bool isTokenChar(char c) { return tokenChars.contains(c); }

// The bytes no field value may hold: controls other than tab, and DEL.
constexpr bool isValueControl(char c) {
    const auto b = static_cast<unsigned char>(c);
    return (b < 0x20 && b != '\t') || b == 0x7f;
}

constexpr bool isToken(std::string_view s) {
    if (s.empty()) return false;
    for (char c : s) {
        if (!isTokenChar(c)) return false;
    }
    return true;
}

// Trims spaces and tabs from both ends.
constexpr std::string_view trimBlanks(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t'))
        s.remove_suffix(1);
    return s;
}

// Calls `visit` with each element of the comma-separated list `list`, blanks trimmed; an element
// may be empty. Such lists are short: the commas are looked for a byte at a time.
template <typename Visit> constexpr void forEachListElement(std::string_view list, Visit visit) {
    for (;;) {
        std::size_t comma = 0;
        while (comma < list.size() && list[comma] != ',')
            ++comma;
        visit(trimBlanks(list.substr(0, comma)));
        if (comma == list.size()) return;
        list.remove_prefix(comma + 1);
    }
}

// Whether the comma-separated list `list` holds `token`, compared without regard to case.
constexpr bool hasToken(std::string_view list, std::string_view token) {
    bool found = false;
    forEachListElement(list, [&](std::string_view element) {
        if (equalsIgnoringCase(element, token)) found = true;
    });
    return found;
}

} // namespace http
