// Candidate short codes. The generator does not look at the table: the caller draws again
// until it finds a code that is free.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace services {

inline constexpr std::size_t shortCodeLength = 8;
inline constexpr std::string_view shortCodeAlphabet =
    "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";

// Draws shortCodeLength characters of shortCodeAlphabet and keeps the first shortCodeLength
// characters of their padded URL-safe Base64 form. Only the first six draws reach the code,
// which is therefore one of 62^6 equally likely texts of letters and digits.
std::string generateShortCode();

} // namespace services
