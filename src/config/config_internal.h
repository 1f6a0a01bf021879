// The readers behind Load, for the settings code and its tests only.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace halvora::config::detail {

// Each consults the process environment at the time of the call.
std::string envOrDefault(const char* key, std::string_view def);
bool envBoolOrDefault(const char* key, bool def);
std::int64_t envIntOrDefault(const char* key, std::int64_t def);
std::vector<std::string> envListOrDefault(const char* key, const std::vector<std::string>& def);
std::string envFirstNonEmpty(std::initializer_list<const char*> keys);

}  // namespace halvora::config::detail
