// Untrusted request input through the readers that take it apart: form bodies, multipart
// bodies, static paths, route matching. Any crash or sanitizer report is a bug.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "lib/web/form.h"
#include "lib/web/router_match.h"
#include "lib/web/static_files.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  // The first line, if any, plays the content type; the rest the body.
  auto nl = input.find('\n');
  std::string_view type = nl == std::string_view::npos ? std::string_view{} : input.substr(0, nl);
  std::string_view body = nl == std::string_view::npos ? input : input.substr(nl + 1);

  halvora::web::parse_urlencoded(body);
  halvora::web::parse_multipart(type, body);
  if (auto path = halvora::web::resolve_static_path("root", body)) {
    if (path->find("/../") != std::string::npos || path->ends_with("/..")) __builtin_trap();
  }
  std::vector<std::pair<std::string_view, std::string_view>> params;
  std::string detection = halvora::web::detection_path(body);
  halvora::web::match_route("/store/items/:id/label", detection, body, params);
  halvora::web::match_route(halvora::web::route_pattern(type), detection, body, params);
  return 0;
}
