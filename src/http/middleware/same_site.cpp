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

bool listed(const std::vector<std::string>& cors, std::string_view origin) {
  auto sep = origin.find("://");
  if (sep == std::string_view::npos) return false;
  for (const auto& allowed : cors) {
    if (allowed == origin) return true;
    // "scheme://*.domain": the same scheme and any host that ends in ".domain".
    if (allowed.find("://*.") != sep || allowed.compare(0, sep, origin, 0, sep) != 0) continue;
    std::string_view suffix = std::string_view(allowed).substr(sep + 4);  // ".domain"
    std::string_view host = origin.substr(sep + 3);
    if (host.size() > suffix.size() && host.ends_with(suffix)) return true;
  }
  return false;
}

bool own_origin(const web::Context& c, const SameSitePolicy& p, std::string_view origin) {
  if (std::find(p.own.begin(), p.own.end(), origin) != p.own.end()) return true;
  std::string host = core::ascii_lower(core::trim_space(c.header("Host")));
  if (host.empty()) return false;
  return origin == "http://" + host || origin == "https://" + host;
}

}  // namespace

SameSitePolicy same_site_policy(std::string_view base_url,
                                const std::vector<std::string>& cors_origins) {
  SameSitePolicy p;
  if (std::string own = origin_of(base_url); !own.empty()) p.own.push_back(std::move(own));
  for (const auto& o : cors_origins) {
    if (std::string origin = origin_of(o); !origin.empty()) p.cors.push_back(std::move(origin));
  }
  return p;
}

bool cross_site_write(const web::Context& c, const SameSitePolicy& policy) {
  web::Method m = c.method();
  if (m == web::Method::Get || m == web::Method::Head || m == web::Method::Options) return false;
  std::string origin = core::ascii_lower(core::trim_space(c.header("Origin")));
  bool trusted_origin =
      !origin.empty() && (own_origin(c, policy, origin) || listed(policy.cors, origin));
  if (core::iequals_ascii(core::trim_space(c.header("Sec-Fetch-Site")), "cross-site")) {
    return !trusted_origin;
  }
  return !origin.empty() && !trusted_origin;
}

}  // namespace halvora::http::middleware
