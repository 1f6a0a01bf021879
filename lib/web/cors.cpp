/*
 * Checks the origin settings once, when the stage is built, and answers each request from the
 * stored result. `cors` turns the options into a Policy that the returned handler only reads, so
 * requests can share it without a lock. Configured origins are normalised to lower case, the form
 * in which `match` compares the Origin header. An origin that is not allowed gets no grant, but
 * the server does not reject it: an ordinary request still runs the rest of the pipeline, and the
 * browser does the enforcing.
 */
#include "lib/web/cors.h"

#include <algorithm>
#include <memory>
#include <optional>
#include <vector>

#include "lib/core/text.h"

namespace halvora::web {

namespace {

// Filled in by `cors` and not changed afterwards. `any_origin` and `credentials` are never both
// true, and `origins` stays empty when `any_origin` is set.
struct Policy {
  bool any_origin = false;
  OriginList origins;
  std::string methods;
  std::string headers;
  bool credentials = false;
};

// The casts to unsigned char are needed: the character tests are undefined for negative values,
// which a plain char can hold for bytes above 127.
bool is_scheme(std::string_view s) {
  if (s.empty() || !std::isalpha(static_cast<unsigned char>(s[0]))) return false;
  for (char ch : s) {
    if (!std::isalnum(static_cast<unsigned char>(ch)) && ch != '+' && ch != '-' && ch != '.') {
      return false;
    }
  }
  return true;
}

// The host of "host[:port]", or none when a port is there but not 1-5 digits.
std::optional<std::string_view> host_of(std::string_view s) {
  // The last colon splits, so "a:1:2" gives the host "a:1", which is_host_port then refuses for
  // its colon.
  auto colon = s.rfind(':');
  if (colon == std::string_view::npos) return s;
  std::string_view port = s.substr(colon + 1);
  if (port.empty() || port.size() > 5 ||
      !std::all_of(port.begin(), port.end(), [](char ch) { return ch >= '0' && ch <= '9'; })) {
    return std::nullopt;
  }
  return s.substr(0, colon);
}

// The narrow character set is what makes normalize_origin refuse a path, query, fragment, user
// part or "*": each needs a character outside it.
bool is_host_port(std::string_view s) {
  auto found = host_of(s);
  if (!found || found->empty()) return false;
  std::string_view host = *found;
  for (char ch : host) {
    bool ok = std::isalnum(static_cast<unsigned char>(ch)) || ch == '-' || ch == '.' || ch == '_';
    if (!ok) return false;
  }
  return true;
}

// "scheme://host[:port]" lower-cased, from an origin that may end in one "/"; none when the
// text has a path, query, fragment, user part or a "*".
std::optional<std::string> normalize_origin(std::string_view origin) {
  auto sep = origin.find("://");
  if (sep == std::string_view::npos) return std::nullopt;
  std::string_view scheme = origin.substr(0, sep);
  std::string_view host = origin.substr(sep + 3);
  if (host.ends_with('/')) host.remove_suffix(1);
  if (!is_scheme(scheme) || !is_host_port(host)) return std::nullopt;
  return core::ascii_lower(scheme) + "://" + core::ascii_lower(host);
}

std::string without_blanks(std::string_view list) {
  std::string out;
  for (char ch : list) {
    if (ch != ' ' && ch != '\t') out += ch;
  }
  return out;
}

// A DNS label: letters, digits and inner hyphens, at most 63 of them.
bool is_dns_label(std::string_view s) {
  if (s.empty() || s.size() > 63 || s.front() == '-' || s.back() == '-') return false;
  for (char ch : s) {
    if (!std::isalnum(static_cast<unsigned char>(ch)) && ch != '-') return false;
  }
  return true;
}

// Extends the header instead of overwriting it, so that values added by other stages stay.
void add_vary(Context& c, std::string_view value) {
  std::string_view existing = c.response().headers.get("Vary");
  if (existing.empty()) {
    c.set_header("Vary", value);
  } else {
    c.set_header("Vary", std::string(existing) + ", " + std::string(value));
  }
}

// The allowed origin for a request's Origin header, or empty text.
std::string allowed_origin(const Policy& p, std::string_view origin) {
  // Answers the literal star rather than the request's origin, so the grant is the same for every
  // origin.
  if (p.any_origin) return "*";
  return p.origins.match(origin);
}

// Grants `allowed` (the answer of allowed_origin) to the response; nothing for empty text.
void allow_origin(Context& c, const Policy& p, const std::string& allowed) {
  if (allowed.empty()) return;
  c.set_header("Access-Control-Allow-Origin", allowed);
  if (p.credentials) c.set_header("Access-Control-Allow-Credentials", "true");
}

}  // namespace

core::Result<OriginList> OriginList::parse(std::string_view list) {
  OriginList out;
  std::string_view rest = list;
  while (!rest.empty()) {
    auto comma = rest.find(',');
    std::string_view item = core::trim_space(rest.substr(0, comma));
    rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
    if (item.empty()) continue;
    // Quotes the trimmed item as configured, before the wildcard is cut out or letters are
    // lowered.
    auto invalid = [&] {
      return core::fail("[CORS] Invalid origin format in configuration: " + std::string(item));
    };
    if (auto w = item.find("://*."); w != std::string_view::npos) {
      std::string plain = std::string(item.substr(0, w + 3)) + std::string(item.substr(w + 5));
      auto norm = normalize_origin(plain);
      if (!norm) return invalid();
      std::size_t cut = norm->find("://") + 3;
      out.subdomains_.push_back(Subdomain{norm->substr(0, cut), "." + norm->substr(cut)});
    } else {
      auto norm = normalize_origin(item);
      if (!norm) return invalid();
      out.origins_.push_back(std::move(*norm));
    }
  }
  return out;
}

std::string OriginList::match(std::string_view origin) const {
  std::string lower = core::ascii_lower(origin);
  for (const auto& o : origins_) {
    if (o == lower) return lower;
  }
  for (const auto& s : subdomains_) {
    if (matches_subdomain(s, lower)) return lower;
  }
  return {};
}

// True when `origin` (lower case) is the scheme, one or more DNS labels, the fixed suffix and
// an optional port, nothing else: "https://a.b.example.com" for "https://*.example.com".
bool OriginList::matches_subdomain(const Subdomain& s, std::string_view origin) {
  if (!origin.starts_with(s.scheme)) return false;
  std::string_view host = origin.substr(s.scheme.size());
  if (s.suffix.find(':') == std::string::npos) {  // a suffix without a port takes any port
    auto found = host_of(host);
    if (!found) return false;
    host = *found;
  }
  if (!host.ends_with(s.suffix)) return false;
  std::string_view labels = host.substr(0, host.size() - s.suffix.size());
  if (labels.empty()) return false;
  while (!labels.empty()) {
    auto dot = labels.find('.');
    if (!is_dns_label(labels.substr(0, dot))) return false;
    labels = dot == std::string_view::npos ? std::string_view{} : labels.substr(dot + 1);
    if (dot != std::string_view::npos && labels.empty()) return false;  // "a..example.com"
  }
  return true;
}

core::Result<Handler> cors(const CorsOptions& options) {
  auto p = std::make_shared<Policy>();
  p->credentials = options.allow_credentials;
  p->methods = without_blanks(options.allow_methods);
  p->headers = without_blanks(options.allow_headers);

  // Only a lone "*" is the wildcard; inside a list it reaches the parser and is refused for lack
  // of "://". An empty setting gives an empty list, which allows no origin.
  std::string_view all = core::trim_space(options.allow_origins);
  if (all == "*") {
    if (options.allow_credentials) {
      return core::fail(
          "[CORS] Insecure setup, 'AllowCredentials' is set to true, and 'AllowOrigins' is set to "
          "a wildcard.");
    }
    p->any_origin = true;
  } else {
    auto origins = OriginList::parse(options.allow_origins);
    if (!origins) return core::fail(origins.error());
    p->origins = std::move(*origins);
  }

  return Handler([p](Context& c) -> core::Status {
    std::string_view origin = c.header("Origin");
    if (origin.empty()) {
      // The reply depends on Origin even when the request has none: without this, a cache could
      // hand the copy that lacks a grant to a cross-origin request.
      if (!p->any_origin) add_vary(c, "Origin");
      return c.next();
    }
    const bool is_options = c.method() == Method::kOptions;
    if (is_options && c.header("Access-Control-Request-Method").empty()) {
      // Without a requested method this is an ordinary OPTIONS request: it is passed on with no
      // grant, whatever the policy.
      add_vary(c, "Origin");
      return c.next();
    }
    std::string allowed = allowed_origin(*p, origin);
    if (!is_options) {
      if (!p->any_origin) add_vary(c, "Origin");
      // Set before `next`, so the grant is already on the reply when a later handler answers or
      // fails.
      allow_origin(c, *p, allowed);
      return c.next();
    }
    // A preflight: answered here, nothing else runs.
    add_vary(c, "Access-Control-Request-Method");
    add_vary(c, "Access-Control-Request-Headers");
    add_vary(c, "Origin");
    // For an origin that is not allowed, the 204 and the lists below still go out; the browser
    // fails the preflight because the grant is missing.
    allow_origin(c, *p, allowed);
    if (!p->methods.empty()) c.set_header("Access-Control-Allow-Methods", p->methods);
    if (!p->headers.empty()) c.set_header("Access-Control-Allow-Headers", p->headers);
    c.status(204);
    return {};
  });
}

}  // namespace halvora::web
