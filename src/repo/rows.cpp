/*
 * Maps result rows to records in two steps: column names are first resolved to positions for a
 * table, then rows are read with those positions. Both must stem from the same column list, or
 * fields would read foreign columns.
 */
#include "src/db/migrate.h"
#include "src/repo/rows_internal.h"

namespace halvora::repo::detail {

// The braces fill UserPositions in member order. All members are std::size_t, so the compiler
// would not notice two swapped names.
UserPositions user_positions(const sql::Table& users) {
  const auto at = [&](std::string_view name) { return db::column_position(users, name); };
  return UserPositions{
      at("id"),   at("name"),       at("email"),     at("password_hash"), at("email_verified"),
      at("role"), at("created_at"), at("updated_at")};
}

// Properties stays at its default, whose empty UserId stands for no preferences, until a caller
// fills it.
models::User user_from_row(const sql::RowView& r, const UserPositions& at) {
  models::User u;
  u.ID = r.text(at.id);
  u.Name = r.text(at.name);
  u.Email = r.text(at.email);
  u.PasswordHash = r.text(at.password_hash);
  u.EmailVerified = r.boolean(at.email_verified);
  u.Role = r.text(at.role);
  u.CreatedAt = r.instant(at.created_at);
  u.UpdatedAt = r.instant(at.updated_at);
  return u;
}

PropertiesPositions properties_positions(const sql::Table& properties) {
  const auto at = [&](std::string_view name) { return db::column_position(properties, name); };
  return PropertiesPositions{at("user_id"), at("lang"), at("dark")};
}

models::UserProperties properties_from_row(const sql::RowView& r, const PropertiesPositions& at) {
  return models::UserProperties{r.text(at.user_id), r.text(at.lang), r.boolean(at.dark)};
}

// Takes either token table; token_from_row uses the result.
TokenPositions token_positions(const sql::Table& tokens) {
  const auto at = [&](std::string_view name) { return db::column_position(tokens, name); };
  return TokenPositions{at("id"),         at("user_id"),    at("token_hash"),
                        at("expires_at"), at("created_at"), at("updated_at")};
}

}  // namespace halvora::repo::detail
