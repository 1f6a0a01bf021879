// The ORDER BY word filters of the user list, for the repository, the listing service and tests.
#pragma once

#include <string>
#include <string_view>

namespace halvora::repo::detail {

// Only these words reach ORDER BY: "name", "email" or "id"; "asc" or "desc".
std::string sanitizeSort(std::string_view sort);
std::string sanitizeDir(std::string_view dir);

}  // namespace halvora::repo::detail
