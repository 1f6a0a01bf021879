// Which requests may change state: a browser tells where a request comes from (Origin,
// Sec-Fetch-Site); a state-changing request from another site is refused before any session is
// read or written. The session cookie is SameSite=Lax, so such a request carries no cookie, but
// its reply would still set one: a cross-site form could log a visitor out (the new empty
// session replaces the cookie) or log them in to an account of the attacker's choosing.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "lib/web/context.h"
#include "lib/web/cors.h"

namespace halvora::http::middleware {

struct SameSitePolicy {
  // Origins of the site itself ("scheme://host[:port]", lower case), besides the request's Host.
  std::vector<std::string> own;
  // The public address is https: a plain-http origin naming the request's Host is not the
  // site's own (it is another origin, one a network attacker can speak for).
  bool https_only = false;
  // Listed CORS origins, which may post with credentials, matched as the CORS layer matches
  // them. A lone "*" grants nothing here: it cannot be combined with credentials.
  web::OriginList cors;
};

// The policy for a site whose public address is `base_url`, with `cors_origins` allowed.
SameSitePolicy same_site_policy(std::string_view base_url,
                                const std::vector<std::string>& cors_origins);

// True for a request of a method other than GET, HEAD and OPTIONS that a browser sent from
// another site: an Origin ("null" included) that is neither the site's own (the request's Host,
// with https only when the public address is https; the public address's origin) nor a listed
// CORS origin, or Sec-Fetch-Site "cross-site" without such a trusted Origin (a listed origin
// posts with credentials that way). Requests without these headers (non-browser clients) pass.
bool cross_site_write(const web::Context& c, const SameSitePolicy& policy);

}  // namespace halvora::http::middleware
