// The nine request methods the server recognises, in the order the Allow header lists them.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace halvora::web {

enum class Method : std::uint8_t {
  kGet,
  kHead,
  kPost,
  kPut,
  kDelete,
  kConnect,
  kOptions,
  kTrace,
  kPatch
};

inline constexpr int kMethodCount = 9;

// A set of methods, one bit per Method.
using MethodMask = std::uint16_t;

constexpr MethodMask mask_of(Method m) {
  return static_cast<MethodMask>(1u << static_cast<int>(m));
}

inline constexpr MethodMask kAllMethods = (1u << kMethodCount) - 1;
// Every GET route also answers HEAD.
inline constexpr MethodMask kGetHead = mask_of(Method::kGet) | mask_of(Method::kHead);

// The method for an exact (case-sensitive) method token, or none.
std::optional<Method> parse_method(std::string_view token);

std::string_view method_name(Method m);

}  // namespace halvora::web
