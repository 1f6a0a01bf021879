// Helpers of the account rules that only the service and its tests use.
#pragma once

#include <string>
#include <string_view>
#include <unordered_set>

namespace halvora::services::detail {

// URL query escaping: letters, digits and "-_.~" stay, a blank becomes "+", all else %XX.
std::string queryEscape(std::string_view s);

// "it", "en", "en_us", "de", "fr", "de_ch", "fr_ch".
const std::unordered_set<std::string>& supportedLanguages();

// Trimmed and lower-cased; not otherwise validated.
std::string normalizeEmail(std::string_view email);

}  // namespace halvora::services::detail
