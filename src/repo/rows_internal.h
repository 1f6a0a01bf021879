// Internal: how the repositories read and write rows. A SELECT lists a table's columns as its
// schema declaration does (db::column_list); each field's position in that list is resolved
// by the column's name once, and every row is then read by position.
#pragma once

#include <cstddef>
#include <cstdint>

#include "lib/core/error.h"
#include "lib/sql/row.h"
#include "lib/sql/schema.h"
#include "src/models/auth_tokens.h"
#include "src/models/user.h"

namespace halvora::repo::detail {

// A write whose count of changed rows nobody reads: only its failure.
inline core::Status status(const core::Result<std::int64_t>& r) {
  if (!r) return core::fail(r.error());
  return {};
}

// The positions of a users row's fields in a row that selects column_list(users).
struct UserPositions {
  std::size_t id, name, email, password_hash, email_verified, role, created_at, updated_at;
};
UserPositions user_positions(const sql::Table& users);
// Straight from the row being read into the record: one copy of each text.
models::User user_from_row(const sql::RowView& r, const UserPositions& at);

// The same for user_properties.
struct PropertiesPositions {
  std::size_t user_id, lang, dark;
};
PropertiesPositions properties_positions(const sql::Table& properties);
models::UserProperties properties_from_row(const sql::RowView& r, const PropertiesPositions& at);

// The same for the two token tables, which hold the same columns.
struct TokenPositions {
  std::size_t id, user_id, token_hash, expires_at, created_at, updated_at;
};
TokenPositions token_positions(const sql::Table& tokens);

template <typename Kind>
void token_from_row(const sql::RowView& r, const TokenPositions& at,
                    models::OneTimeToken<Kind>& t) {
  t.ID = r.text(at.id);
  t.UserID = r.text(at.user_id);
  t.TokenHash = r.text(at.token_hash);
  t.ExpiresAt = r.instant(at.expires_at);
  t.CreatedAt = r.instant(at.created_at);
  t.UpdatedAt = r.instant(at.updated_at);
}

}  // namespace halvora::repo::detail
