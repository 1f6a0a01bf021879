/*
 * Builds CREATE TABLE and CREATE INDEX statements as text, without running them. A column's type
 * and default are rendered first, then joined into its definition, and create_table_sql puts the
 * definitions, the key and the foreign keys into one list. Table, column, index and constraint
 * names pass through quote_ident; foreign key actions are inserted as raw SQL.
 */
#include "lib/sql/schema.h"

#include <fmt/format.h>

#include "lib/core/text.h"
#include "lib/sql/schema_internal.h"

namespace halvora::sql {

std::string join_idents(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& n : names) {
    if (!out.empty()) out += ",";
    out += quote_ident(n);
  }
  return out;
}

std::string column_type(Dialect dialect, const Column& column) {
  const bool pg = dialect == Dialect::kPostgres;
  switch (column.kind) {
    case ColumnKind::kText:
      // A size of 120 gives varchar(120) on PostgreSQL but plain text on SQLite.
      if (pg && column.size > 0) return fmt::format("varchar({})", column.size);
      return "text";
    case ColumnKind::kBoolean:
      return pg ? "boolean" : "numeric";
    case ColumnKind::kInstant:
      return pg ? "timestamptz" : "datetime";
    case ColumnKind::kInteger:
      return pg ? "bigint" : "integer";
  }
  return "text";
}

std::string default_literal(Dialect dialect, const Value& value) {
  if (const auto* b = std::get_if<bool>(&value.storage())) return *b ? "true" : "false";
  if (const auto* i = std::get_if<std::int64_t>(&value.storage())) return std::to_string(*i);
  if (const auto* s = std::get_if<std::string>(&value.storage())) {
    const char q = dialect == Dialect::kSqlite ? '"' : '\'';
    std::string out(1, q);
    for (char c : *s) {
      // Doubling the quote keeps it from ending the literal: it's becomes 'it''s' on PostgreSQL,
      // but "it's" on SQLite, where the apostrophe is not the delimiter.
      if (c == q) out.push_back(q);
      out.push_back(c);
    }
    return out + q;
  }
  return "NULL";
}

std::string column_definition(Dialect dialect, const Column& column) {
  std::string out = quote_ident(column.name) + " " + column_type(dialect, column);
  if (column.not_null) out += " NOT NULL";
  // An absent default writes no clause, whereas a present Null value writes DEFAULT NULL.
  if (column.default_value) out += " DEFAULT " + default_literal(dialect, *column.default_value);
  return out;
}

std::string foreign_key_definition(const ForeignKey& fk) {
  std::string out =
      fmt::format("CONSTRAINT {} FOREIGN KEY ({}) REFERENCES {}({})", quote_ident(fk.name),
                  join_idents(fk.columns), quote_ident(fk.ref_table), join_idents(fk.ref_columns));
  if (!fk.on_delete.empty()) out += " ON DELETE " + fk.on_delete;
  if (!fk.on_update.empty()) out += " ON UPDATE " + fk.on_update;
  return out;
}

std::string create_table_sql(Dialect dialect, const Table& table) {
  std::vector<std::string> items;
  std::vector<std::string> pk;
  for (const auto& c : table.columns) {
    items.push_back(column_definition(dialect, c));
    if (c.primary_key) pk.push_back(c.name);
  }
  // The key is one table-level clause because a table accepts a single PRIMARY KEY; this way two
  // marked columns form a composite key in column order.
  if (!pk.empty()) items.push_back("PRIMARY KEY (" + join_idents(pk) + ")");
  // Table constraints go after the columns, as SQLite's grammar demands.
  for (const auto& fk : table.foreign_keys) items.push_back(foreign_key_definition(fk));
  std::string out = "CREATE TABLE " + quote_ident(table.name) + " (";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ",";
    out += items[i];
  }
  return out + ")";
}

std::string create_index_sql(const Table& table, const Index& index) {
  return fmt::format("CREATE {}INDEX {} ON {} ({})", index.unique ? "UNIQUE " : "",
                     quote_ident(index.name), quote_ident(table.name), join_idents(index.columns));
}

}  // namespace halvora::sql
