// Insertion and update rules shared by the repositories and the seed: fresh UUIDs, the
// timestamps, column defaults, and updated_at on every update of a users row.
#pragma once

#include <source_location>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/core/error.h"
#include "lib/sql/database.h"
#include "lib/sql/schema.h"
#include "src/models/auth_tokens.h"
#include "src/models/user.h"

namespace halvora::db {

// Replaces ID with a fresh random UUID, whatever it held. Never fails.
core::Status BeforeCreate(models::User& user);
template <typename Kind>
core::Status BeforeCreate(models::OneTimeToken<Kind>& token);

struct InsertStatement {
  std::string sql;
  sql::Params params;
};

// A row to insert, each value named by its column.
using NamedValues = std::vector<std::pair<std::string_view, sql::Value>>;
// INSERT INTO <table> (<the named columns in table order>) VALUES (?,...): every value goes
// to its own column wherever the declaration puts it; a column left unnamed takes its
// default. Naming a column the table does not declare is a programming error (abort).
InsertStatement insert_row(const sql::Table& table, NamedValues values);

// The columns of a users row of `user` (without its preferences), and of a token row.
NamedValues user_values(const models::User& user);
template <typename Kind>
NamedValues token_values(const models::OneTimeToken<Kind>& token);

// The users row of `user`, after BeforeCreate and the defaults: unset timestamps become now,
// an empty Role becomes "user".
InsertStatement user_insert(models::User& user);

core::Status insert_user(sql::Executor& db, models::User& user,
                         std::source_location loc = std::source_location::current());
// Into the token's own table; `token` then carries its ID, CreatedAt and UpdatedAt.
template <typename Kind>
core::Status insert_token(sql::Executor& db, models::OneTimeToken<Kind>& token,
                          std::source_location loc = std::source_location::current());

// UPDATE users SET <columns>, updated_at = now WHERE id = ?.
core::Status update_user_columns(sql::Executor& db, std::string_view userID,
                                 const std::vector<std::pair<std::string, sql::Value>>& columns,
                                 std::source_location loc = std::source_location::current());

}  // namespace halvora::db
