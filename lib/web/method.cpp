/*
 * Translates between method tokens and Method values through one table.
 */
#include "lib/web/method.h"

#include <array>

namespace halvora::web {

namespace {
// Entries must follow the order of Method, as the index is the enum value.
constexpr std::array<std::string_view, kMethodCount> kNames = {
    "GET", "HEAD", "POST", "PUT", "DELETE", "CONNECT", "OPTIONS", "TRACE", "PATCH"};
}

std::optional<Method> parse_method(std::string_view token) {
  for (int i = 0; i < kMethodCount; ++i) {
    if (kNames[i] == token) return static_cast<Method>(i);
  }
  return std::nullopt;
}

std::string_view method_name(Method m) {
  return kNames[static_cast<int>(m)];
}

}  // namespace halvora::web
