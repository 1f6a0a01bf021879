// Declared tables and the additive migrator: creates what is missing, alters columns that
// differ from their declaration, and never drops or renames anything.
#pragma once

#include <optional>
#include <source_location>
#include <string>
#include <vector>

#include "lib/core/error.h"
#include "lib/sql/database.h"

namespace halvora::sql {

enum class ColumnKind { kText, kBoolean, kInstant, kInteger };

struct Column {
  std::string name;
  ColumnKind kind = ColumnKind::kText;
  int size = 0;  // maximum length of a text, enforced by PostgreSQL's varchar(n); 0 for none
  bool primary_key = false;
  bool not_null = false;
  std::optional<Value> default_value;  // a text or a boolean
};

struct Index {
  std::string name;
  std::vector<std::string> columns;
  bool unique = false;
};

struct ForeignKey {
  std::string name;
  std::vector<std::string> columns;
  std::string ref_table;
  std::vector<std::string> ref_columns;
  std::string on_delete;  // "CASCADE", ... or empty
  std::string on_update;
};

struct Table {
  std::string name;
  std::vector<Column> columns;  // in table order
  std::vector<Index> indexes;
  std::vector<ForeignKey> foreign_keys;
};

// The column type as created on `dialect` ("text", "varchar(120)", "numeric", ...).
std::string column_type(Dialect dialect, const Column& column);
// The column definition inside CREATE TABLE / ADD COLUMN.
std::string column_definition(Dialect dialect, const Column& column);
// CREATE TABLE with every column, the primary key and the foreign keys.
std::string create_table_sql(Dialect dialect, const Table& table);

// Brings one table up to date (see the header comment); stops at the first failing
// statement and returns its error unchanged.
core::Status migrate_table(Database& db, const Table& table,
                           std::source_location loc = std::source_location::current());

}  // namespace halvora::sql
