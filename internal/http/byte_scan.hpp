// The searches a request head spends its bytes on: where its lines end, whether they hold
// controls, and how far a field name runs. Sixteen bytes at a time where the machine has the
// vector instructions every x86-64 has, a byte or a few at a time elsewhere; both forms give the
// same answer for every input.
#pragma once

#include "http/ascii.hpp"

#include <bit>
#include <cstddef>
#include <cstdint>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace http {

namespace scan_detail {

#if defined(__SSE2__)
// Lanes holding a byte in [low, low + count): one add and one signed compare, the add moving the
// range to the bottom of the signed bytes.
inline __m128i inRange(__m128i bytes, unsigned char low, unsigned char count) {
    const __m128i shifted = _mm_add_epi8(bytes, _mm_set1_epi8(static_cast<char>(0x80 - low)));
    return _mm_cmplt_epi8(shifted, _mm_set1_epi8(static_cast<char>(0x80 + count)));
}

// Bit i set where byte i of the 16 at `p` is a letter or '-', the bytes nearly every field name
// is made of.
inline unsigned nameLetters(const char* p) {
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i letter = inRange(_mm_or_si128(bytes, _mm_set1_epi8(0x20)), 'a', 26);
    const __m128i dash = _mm_cmpeq_epi8(bytes, _mm_set1_epi8('-'));
    return static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(letter, dash)));
}

// Bit i set where byte i of the 16 at `p` is printable ASCII, the only bytes an ordinary head's
// lines hold before their end: not a control (tab included), DEL, or a byte past ASCII. Adding 1
// moves the controls to 1..0x20, 0xff to 0 and DEL and the bytes past ASCII below zero, so one
// signed compare finds the rest.
inline unsigned printable16(const char* p) {
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i moved = _mm_add_epi8(bytes, _mm_set1_epi8(1));
    return static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpgt_epi8(moved, _mm_set1_epi8(0x20))));
}
#endif

} // namespace scan_detail

// How far a run of token bytes (a method or a field name) from `p` goes, four at a time: one
// branch for four bytes.
inline const char* skipToken(const char* p, const char* end) {
    const auto token = [](char c) { return static_cast<unsigned>(isTokenChar(c)); };
    while (end - p >= 4 && (token(p[0]) & token(p[1]) & token(p[2]) & token(p[3])) != 0) {
        p += 4;
    }
    while (p < end && isTokenChar(*p))
        ++p;
    return p;
}

// The size of the field name that opens the line at `line` when it is the usual kind: up to 16
// letters and '-', then its colon. 0 for any other name, which fieldNameEnd then judges. One
// step with no loop, for the many lines of a browser's head. The 17 bytes from `line` must be
// readable.
inline std::size_t shortFieldName(const char* line) {
#if defined(__SSE2__)
    // The mask has 16 bits: the first byte that is no letter is at most the 17th.
    const auto size = static_cast<unsigned>(std::countr_zero(~scan_detail::nameLetters(line)));
    return line[size] == ':' ? size : 0;
#else
    (void)line;
    return 0;
#endif
}

// Where the field name that opens the line at `line` ends: at the colon that must follow it, or
// nullptr when the line does not open with a token and a colon. A name shorter than 16 bytes
// made of letters and '-', as nearly every one is, takes one step. The 16 bytes before `end`
// must be readable.
inline const char* fieldNameEnd(const char* line, const char* end) {
    const char* p = line;
#if defined(__SSE2__)
    const char* const lastStep = end - 16;
    while (p <= lastStep) {
        const unsigned unusual = ~scan_detail::nameLetters(p) & 0xffffu;
        if (unusual == 0) {
            p += 16;
            continue;
        }
        p += std::countr_zero(unusual);
        if (*p == ':') return p == line ? nullptr : p;
        // A token byte other than a letter or '-', a digit say, is rare: step over it and look
        // on.
        if (!isTokenChar(*p)) return nullptr;
        ++p;
    }
#endif
    p = skipToken(p, end);
    return p != line && p != end && *p == ':' ? p : nullptr;
}

// Whether an ordinary head's line may not hold byte `c` before its end: a control (tab
// included), DEL, or a byte past ASCII. A head with a tab or such a byte in a value is still
// valid, but rare enough to be left to the general reader.
constexpr bool isUnusualHeadByte(char c) {
    const auto b = static_cast<unsigned char>(c);
    return b < 0x20 || b >= 0x7f;
}

// Bit i set where byte i of the 64 at `p`, all of which must be readable, isUnusualHeadByte.
inline std::uint64_t unusualIn64(const char* p) {
    std::uint64_t found = 0;
#if defined(__SSE2__)
    std::uint64_t printable = 0;
    for (int part = 0; part < 4; ++part) {
        printable |= static_cast<std::uint64_t>(scan_detail::printable16(p + 16 * part))
                     << (16 * part);
    }
    found = ~printable;
#else
    for (int i = 0; i < 64; ++i) {
        if (isUnusualHeadByte(p[i])) found |= std::uint64_t{1} << i;
    }
#endif
    return found;
}

// The same for the bytes from `block` to `end`, fewer than 64, in the low bits; the bits past
// `end` are clear. Reads the 16 bytes before `end`, which must be readable.
inline std::uint64_t unusualInLast(const char* block, const char* end) {
    std::uint64_t found = 0;
#if defined(__SSE2__)
    const auto size = static_cast<int>(end - block);
    std::uint64_t printable = 0;
    int bit = 0;
    for (; end - block >= 16; block += 16, bit += 16) {
        printable |= static_cast<std::uint64_t>(scan_detail::printable16(block)) << bit;
    }
    if (block < end) {
        // The 16 bytes that end at `end`, moved down to start at `block`.
        const auto missing = static_cast<int>(16 - (end - block));
        printable |= static_cast<std::uint64_t>(scan_detail::printable16(end - 16) >> missing)
                     << bit;
    }
    found = ~printable & ((std::uint64_t{1} << size) - 1);
#else
    for (int i = 0; block + i < end; ++i) {
        if (isUnusualHeadByte(block[i])) found |= std::uint64_t{1} << i;
    }
#endif
    return found;
}

} // namespace http
