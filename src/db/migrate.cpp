/*
 * Declares the database tables as data and applies them at start-up. Small helpers build the
 * columns, build_tables assembles the tables, and schema_tables keeps the one shared list. The
 * migration walks that list, and the lookups by table and column name read it too, so the inserts,
 * which go through those lookups, follow a changed declaration.
 */
#include "src/db/migrate.h"

#include <cstdlib>

#include "src/models/auth_tokens.h"

namespace halvora::db {
namespace {

using sql::Column;
using sql::ColumnKind;

// Column is filled by position: after the kind come the size, the primary key flag, the not-null
// flag and the default value.
Column text(std::string name, int size = 0, bool not_null = false) {
  return Column{std::move(name), ColumnKind::kText, size, false, not_null, std::nullopt};
}
Column instant(std::string name, bool not_null = false) {
  return Column{std::move(name), ColumnKind::kInstant, 0, false, not_null, std::nullopt};
}
Column primary_id() {
  return Column{"id", ColumnKind::kText, 0, true, false, std::nullopt};
}

// Gives both token tables the same shape. The table name is built into each index name because
// index names must differ across tables, as in "idx_password_reset_tokens_user_id".
sql::Table token_table(std::string_view table) {
  const std::string name(table);
  return sql::Table{name,
                    {primary_id(), text("user_id", 0, true), text("token_hash", 64, true),
                     instant("expires_at", true), instant("created_at"), instant("updated_at")},
                    {{"idx_" + name + "_user_id", {"user_id"}, false},
                     {"idx_" + name + "_token_hash", {"token_hash"}, true},
                     {"idx_" + name + "_expires_at", {"expires_at"}, false}},
                    {}};
}

// The default for role is the same text that user_insert puts in for an empty Role; keep the two
// equal.
sql::Table build_users_table() {
  return sql::Table{
      "users",
      {primary_id(), text("name", 120), text("email", 320, true), text("password_hash", 255, true),
       Column{"email_verified", ColumnKind::kBoolean, 0, false, true, sql::Value(false)},
       Column{"role", ColumnKind::kText, 32, false, true, sql::Value("user")},
       instant("created_at"), instant("updated_at")},
      {{"idx_users_name", {"name"}, false},
       {"idx_users_email", {"email"}, true},
       {"idx_users_role", {"role"}, false}},
      {}};
}

std::vector<sql::Table> build_tables() {
  sql::Table properties{
      "user_properties",
      {text("user_id"), text("lang"),
       Column{"dark", ColumnKind::kBoolean, 0, false, false, std::nullopt}},
      {{"idx_user_properties_user_id", {"user_id"}, true}},
      {{"fk_users_properties", {"user_id"}, "users", {"id"}, "CASCADE", "CASCADE"}}};
  return {build_users_table(), token_table(models::EmailVerificationToken::kTable),
          token_table(models::PasswordResetToken::kTable), properties};
}

}  // namespace

const std::vector<sql::Table>& schema_tables() {
  // Built on the first call, which C++ makes safe between threads, and never changed afterwards.
  // References handed out by schema_table therefore stay valid until the process exits.
  static const std::vector<sql::Table> tables = build_tables();
  return tables;
}

const sql::Table& schema_table(std::string_view name) {
  for (const auto& table : schema_tables()) {
    if (table.name == name) return table;
  }
  std::abort();  // a name outside the schema is a programming error
}

std::string column_list(const sql::Table& table) {
  std::string out;
  for (const auto& column : table.columns) {
    if (!out.empty()) out += ',';
    out += sql::quote_ident(column.name);
  }
  return out;
}

// Positions count from zero: in users, "id" is 0 and "email" is 2. insert_row calls this only for
// the abort on an unknown name and drops the result.
std::size_t column_position(const sql::Table& table, std::string_view name) {
  for (std::size_t i = 0; i < table.columns.size(); ++i) {
    if (table.columns[i].name == name) return i;
  }
  std::abort();  // a column outside the declaration is a programming error
}

core::Status Migrate(sql::Database& database) {
  for (const auto& table : schema_tables()) {
    // The first failure ends the run, and the tables after it are not touched.
    if (auto ok = sql::migrate_table(database, table); !ok) return ok;
  }
  return {};
}

}  // namespace halvora::db
