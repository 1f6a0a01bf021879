/*
 * Decides whether a state-changing request was sent from another site. same_site_policy turns the
 * base URL and the CORS list into a policy once, and cross_site_write then tests each request
 * against it and the request's Host. Origins on both sides are trimmed and lower-cased first, so
 * own origins can be compared as plain strings.
 */
#include "src/http/middleware/same_site.h"

#include <algorithm>

#include "lib/core/text.h"

namespace halvora::http::middleware {

namespace {

// "scheme://host[:port]" lower-cased, without a path; empty for text that is no origin.
std::string origin_of(std::string_view url) {
  url = core::trim_space(url);
  auto sep = url.find("://");
  if (sep == std::string_view::npos || sep == 0) return {};
  auto end = url.find_first_of("/?#", sep + 3);
  std::string_view origin = url.substr(0, end);
  if (origin.size() == sep + 3) return {};
  return core::ascii_lower(origin);
}

bool own_origin(const web::Context& c, const SameSitePolicy& p, std::string_view origin) {
  if (std::find(p.own.begin(), p.own.end(), origin) != p.own.end()) return true;
  std::string host = core::ascii_lower(core::trim_space(c.header("Host")));
  if (host.empty()) return false;
  return origin == "https://" + host || (!p.https_only && origin == "http://" + host);
}

}  // namespace

SameSitePolicy same_site_policy(std::string_view base_url,
                                const std::vector<std::string>& cors_origins) {
  SameSitePolicy p;
  if (std::string own = origin_of(base_url); !own.empty()) {
    p.https_only = own.starts_with("https://");
    p.own.push_back(std::move(own));
  }
  // The CORS layer has refused a malformed list at start-up already; "*" lists nothing here.
  std::string list;
  for (const auto& o : cors_origins) {
    if (core::trim_space(o) == "*") continue;
    list.append(o).append(",");
  }
  // When the joined list does not parse, p.cors keeps its default and the site's own origin still
  // counts.
  if (auto origins = web::OriginList::parse(list)) p.cors = std::move(*origins);
  return p;
}

bool cross_site_write(const web::Context& c, const SameSitePolicy& policy) {
  web::Method m = c.method();
  if (m == web::Method::kGet || m == web::Method::kHead || m == web::Method::kOptions) return false;
  std::string origin = core::ascii_lower(core::trim_space(c.header("Origin")));
  bool trusted_origin =
      !origin.empty() && (own_origin(c, policy, origin) || !policy.cors.match(origin).empty());
  // Needed besides the last return: with no Origin header that one yields false, so a bare
  // "cross-site" would pass.
  if (core::iequals_ascii(core::trim_space(c.header("Sec-Fetch-Site")), "cross-site")) {
    return !trusted_origin;
  }
  return !origin.empty() && !trusted_origin;
}

}  // namespace halvora::http::middleware
