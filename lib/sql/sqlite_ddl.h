// Internal: reading and rewriting SQLite's stored CREATE TABLE text for the table rebuild.
// Tokens follow SQLite's own tokenizer: only ASCII blanks separate words, every byte from 0x80
// up belongs to an identifier (so UTF-8 names stay whole), and quotes, brackets and comments
// are skipped as SQLite skips them.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace halvora::sql::ddl {

// "CREATE TABLE x (" | the items between the outer parentheses, exactly as written | ")" and
// the table options.
struct TableSql {
  std::string head;
  std::vector<std::string> items;
  std::string tail;
};

std::optional<TableSql> split_table_sql(std::string_view sql);

// The name an item (a column definition) starts with, unquoted.
std::string item_name(std::string_view item);

// True for a table constraint (CONSTRAINT, PRIMARY KEY, UNIQUE, CHECK, FOREIGN KEY).
bool is_constraint_item(std::string_view item);

// The name of a "CONSTRAINT name ..." item, unquoted; empty for other items.
std::string constraint_name(std::string_view item);

// What a migration changes in one column definition; the rest of the definition (PRIMARY
// KEY, UNIQUE, COLLATE, CHECK, REFERENCES, ...) is kept as written.
struct ColumnChange {
  std::optional<std::string> type;          // the new type name
  std::optional<bool> not_null;             // replaces any NOT NULL / NULL constraint
  std::optional<std::string> default_expr;  // replaces any DEFAULT clause
};

std::string rewrite_column(std::string_view item, const ColumnChange& change);

}  // namespace halvora::sql::ddl
