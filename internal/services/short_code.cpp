#include "services/short_code.hpp"

#include "base64/base64.hpp"
#include "prng/prng.hpp"

#include <array>

namespace services {

std::string generateShortCode() {
    std::array<char, shortCodeLength> drawn{};
    for (char& c : drawn) {
        c = shortCodeAlphabet[static_cast<std::size_t>(
            prng::intn(static_cast<int>(shortCodeAlphabet.size())))];
    }
    std::string encoded = base64::encodeURL({drawn.data(), drawn.size()});
    encoded.resize(shortCodeLength);
    return encoded;
}

} // namespace services
