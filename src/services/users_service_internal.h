// The listing parameters' normalisation, for the listing service and its tests only.
#pragma once

#include <string>
#include <string_view>

namespace halvora::services::detail {

// "id", "name" or "email" (anything else gives "id"); "desc" or "asc". The same words the
// repository lets through to ORDER BY.
std::string normalizeSort(std::string_view sort);
std::string normalizeDir(std::string_view dir);

}  // namespace halvora::services::detail
