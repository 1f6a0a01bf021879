// The ORDER BY word filters of the user list, for the repository, the listing service and
// tests, and the list's statements (tests read their plans).
#pragma once

#include <string>
#include <string_view>

#include "lib/sql/database.h"
#include "src/repo/user_repo.h"

namespace halvora::repo::detail {

// Only these words reach ORDER BY: "name", "email" or "id"; "asc" or "desc".
std::string sanitizeSort(std::string_view sort);
std::string sanitizeDir(std::string_view dir);

// The two statements of List: the count, then the page, whose last two placeholders are
// LIMIT and OFFSET. `bound` holds the search patterns, bound first in both.
struct ListStatements {
  std::string count;
  std::string page;
  sql::Params bound;
};
ListStatements list_statements(sql::Dialect dialect, const UserListParams& params);

}  // namespace halvora::repo::detail
