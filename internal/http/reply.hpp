// The two ready-made replies handlers answer with.
#pragma once

#include "http/request.hpp"
#include "http/response_writer.hpp"

#include <string_view>

namespace http {

// A plain-text error: `message` and "\n" as the body, with status `status`.
void errorReply(ResponseWriter& w, std::string_view message, int status);

// A redirect to `target` (resolved against the request's path when it has neither scheme nor
// host) with status `status`; a short HTML body for GET.
void redirectReply(ResponseWriter& w, const Request& request, std::string_view target, int status);

} // namespace http
