// The replies the server sends, straight on the connection, to requests it cannot parse.
#pragma once

#include "http/request_parser.hpp"

#include <string_view>

namespace http {

// The exact bytes of the reply to `fault`. The connection is closed after it.
std::string_view faultReply(ParseError fault);

} // namespace http
