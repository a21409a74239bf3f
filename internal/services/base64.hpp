// Base64 with the URL-safe alphabet of RFC 4648 section 5, padded with "=".
#pragma once

#include <string>
#include <string_view>

namespace services::base64 {

std::string encodeURL(std::string_view bytes);

} // namespace services::base64
