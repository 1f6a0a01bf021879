// Any bytes must split or fail cleanly, the pieces must give back the statement, and rewriting
// any item must not read outside it.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "lib/sql/sqlite_ddl.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace halvora::sql::ddl;
  const std::string_view sql(reinterpret_cast<const char*>(data), size);
  auto def = split_table_sql(sql);
  if (!def) return 0;
  std::string again = def->head;
  for (std::size_t i = 0; i < def->items.size(); ++i) {
    if (i > 0) again += ",";
    again += def->items[i];
  }
  again += def->tail;
  if (again != sql) __builtin_trap();
  const ColumnChange change{"text", true, "\"user\""};
  for (const auto& item : def->items) {
    (void)item_name(item);
    (void)constraint_name(item);
    (void)is_constraint_item(item);
    (void)rewrite_column(item, change);
    (void)rewrite_column(item, ColumnChange{});
  }
  return 0;
}
