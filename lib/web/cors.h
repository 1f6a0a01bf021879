// Cross-origin resource sharing: the allowed origins checked once at start-up, then per request
// the Vary and Access-Control-* headers and the 204 answer to a preflight.
#pragma once

#include <string>

#include "lib/core/error.h"
#include "lib/web/context.h"

namespace halvora::web {

struct CorsOptions {
  std::string allow_origins;  // comma-separated; "*" alone allows every origin
  std::string allow_headers;  // comma-separated
  std::string allow_methods;  // comma-separated
  bool allow_credentials = false;
};

// The CORS stage, or the refusal of an insecure or malformed origin setting.
core::Result<Handler> cors(const CorsOptions& options);

}  // namespace halvora::web
