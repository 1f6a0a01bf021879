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

// The statements of List: the count, then the page, whose last two placeholders are LIMIT and
// OFFSET. `bound` holds the search patterns, bound first in both. A search (LOWER and a
// leading "%") can use no index; on SQLite `page_scan` then scans the table and sorts what
// matched, while `page_index` walks the sort column's index and looks up each row in its order
// until the page is full. Without a search, and on PostgreSQL, the two are the same text.
struct ListStatements {
  std::string count;
  std::string page_scan;
  std::string page_index;
  sql::Params bound;
};
ListStatements list_statements(sql::Dialect dialect, const UserListParams& params);

// Which page statement costs less once the count is known: walking the index visits about
// rows × (offset + page size) / matches rows at some 2.5 times the cost of a scanned row, so it
// wins when the page ends within the first third of the matches.
bool page_walks_index(std::int64_t matches, std::int64_t offset, std::int64_t page_size);
}  // namespace halvora::repo::detail
