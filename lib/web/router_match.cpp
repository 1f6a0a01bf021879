/*
 * Matches paths byte by byte in a folded form, while parameter values keep the received spelling.
 * A route goes through route_pattern and a request path through detection_path; match_route then
 * walks both, each with its own index. The pairs it appends are views into `pattern` and
 * `original`, so both strings must outlive `params`.
 */
#include "lib/web/router_match.h"

#include "lib/core/text.h"

namespace halvora::web {

std::string detection_path(std::string_view path) {
  std::string out = core::ascii_lower(path);
  if (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

std::string route_pattern(std::string_view path) {
  std::string out = detection_path(path);
  // Put back the spelling of each parameter name: the lower-casing keeps byte offsets.
  for (std::size_t i = 1; i < out.size(); ++i) {
    if (out[i] != ':' || out[i - 1] != '/') continue;
    for (; i < out.size() && out[i] != '/'; ++i) out[i] = path[i];
  }
  return out;
}

bool match_route(std::string_view pattern, std::string_view detection, std::string_view original,
                 std::vector<std::pair<std::string_view, std::string_view>>& params) {
  const std::size_t first_param = params.size();
  std::size_t p = 0, d = 0;
  while (p < pattern.size()) {
    if (pattern[p] == ':' && p > 0 && pattern[p - 1] == '/') {
      auto name_end = pattern.find('/', p);
      if (name_end == std::string_view::npos) name_end = pattern.size();
      auto value_end = detection.find('/', d);
      if (value_end == std::string_view::npos) value_end = detection.size();
      // "/admin/users//modal" stops here against "/admin/users/:id/modal".
      if (value_end == d) break;  // an empty segment is no value
      params.emplace_back(pattern.substr(p + 1, name_end - p - 1),
                          original.substr(d, value_end - d));
      // Both indexes land on a slash or the end: matching "/admin/users/:id/modal" with
      // "/admin/users/X1/modal" moves p from 13 to 16, d from 13 to 15.
      p = name_end;
      d = value_end;
      continue;
    }
    if (d >= detection.size() || pattern[p] != detection[d]) break;
    ++p;
    ++d;
  }
  if (p == pattern.size() && d == detection.size()) return true;
  // Drops values collected before the mismatch, keeping the caller's earlier entries.
  params.resize(first_param);
  return false;
}

bool match_prefix(std::string_view prefix, std::string_view detection) {
  return detection.starts_with(prefix);
}

}  // namespace halvora::web
