// Helpers of the account rules that only the service and its tests use.
#pragma once

#include <string>
#include <string_view>

namespace halvora::services::detail {

// URL query escaping: letters, digits and "-_.~" stay, a blank becomes "+", all else %XX.
std::string queryEscape(std::string_view s);

}  // namespace halvora::services::detail
