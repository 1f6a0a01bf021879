// The matching rules of the router, separate so they can be tested as a table.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace halvora::web {

// The form a path is matched in: ASCII letters lower-cased and one trailing "/" dropped
// (the root "/" stays). Byte offsets are those of the path as received.
std::string detection_path(std::string_view path);

// The form a registered route is kept in: the detection form, except that the names of its
// ":name" segments keep their spelling, since handlers read parameters by those names.
std::string route_pattern(std::string_view path);

// True when `pattern` (a route_pattern) matches all of `detection`. A ":name"
// segment matches one non-empty segment; its value is cut from `original` (the path as
// received) at the same offsets and appended to `params`.
bool match_route(std::string_view pattern, std::string_view detection, std::string_view original,
                 std::vector<std::pair<std::string_view, std::string_view>>& params);

// Stages, groups and the static route match every path that begins with their prefix text.
bool match_prefix(std::string_view prefix, std::string_view detection);

}  // namespace halvora::web
