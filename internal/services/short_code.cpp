// Drawing a candidate short code: random characters through URL-safe Base64.
#include "services/short_code.hpp"

#include "services/base64.hpp"
#include "services/prng.hpp"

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
