// The service's one route: "/" followed by a short code redirects to the code's URL while the
// link is live, and answers 404 with the link table's message otherwise.
#pragma once

#include "http/router.hpp"
#include "services/url_shortener.hpp"

#include <memory>

http::Handler handleRedirect(std::shared_ptr<services::URLShortener> shortener);
