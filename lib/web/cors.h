// Cross-origin resource sharing: the allowed origins checked once at start-up, then per request
// the Vary and Access-Control-* headers and the 204 answer to a preflight.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "lib/core/error.h"
#include "lib/web/context.h"

namespace halvora::web {

// A list of allowed origins: exact "scheme://host[:port]" entries and "scheme://*.domain" for
// one or more DNS labels before ".domain", with an optional port.
class OriginList {
 public:
  // Parses a comma-separated list (blank entries skipped); refuses a malformed origin with
  // "[CORS] Invalid origin format in configuration: <origin>".
  static core::Result<OriginList> parse(std::string_view list);
  // `origin` lower-cased when the list allows it, else empty text.
  std::string match(std::string_view origin) const;

 private:
  struct Subdomain {
    std::string scheme;  // "https://"
    std::string suffix;  // ".example.com"
  };
  static bool matches_subdomain(const Subdomain& s, std::string_view origin);
  std::vector<std::string> origins_;
  std::vector<Subdomain> subdomains_;
};

struct CorsOptions {
  std::string allow_origins;  // comma-separated; "*" alone allows every origin
  std::string allow_headers;  // comma-separated
  std::string allow_methods;  // comma-separated
  bool allow_credentials = false;
};

// The CORS stage, or the refusal of an insecure or malformed origin setting.
core::Result<Handler> cors(const CorsOptions& options);

}  // namespace halvora::web
