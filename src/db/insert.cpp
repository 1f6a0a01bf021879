/*
 * Builds and runs the INSERT statements for users and tokens, and the UPDATE of users columns. For
 * an insert, a copy of the caller's object gets its id and timestamps, a values function names
 * each value by its column, and insert_row arranges them in the order of the schema declaration
 * and writes the SQL. The caller's object is replaced only after the executor reports success, so
 * a failed insert leaves it as it was. Updates take a shorter path and build their SET list
 * straight from the given pairs.
 */
#include "src/db/insert.h"

#include <algorithm>

#include "lib/core/random.h"
#include "src/db/migrate.h"

namespace halvora::db {
namespace {

void stamp(core::Instant& created_at, core::Instant& updated_at) {
  // The clock is read once, so a row with both times unset gets exactly equal values. A time that
  // is already set is kept.
  const core::Instant now = core::now();
  if (created_at == core::Instant{}) created_at = now;
  if (updated_at == core::Instant{}) updated_at = now;
}

}  // namespace

core::Status BeforeCreate(models::User& user) {
  user.ID = core::uuid_v4();
  return {};
}
template <typename Kind>
core::Status BeforeCreate(models::OneTimeToken<Kind>& token) {
  token.ID = core::uuid_v4();
  return {};
}

InsertStatement insert_row(const sql::Table& table, NamedValues values) {
  for (const auto& named : values) column_position(table, named.first);  // aborts on a stray name
  InsertStatement out;
  std::string columns;
  std::string placeholders;
  // Walks the table's columns, not the given values, and adds name, placeholder and parameter in
  // the same pass so that they stay in step. For a table with columns a, b, c and values named b
  // and a, the statement lists a, b with two placeholders, and the parameters are a's value, then
  // b's. If a name is given twice, the first value is used.
  for (const sql::Column& column : table.columns) {
    auto named = std::find_if(values.begin(), values.end(),
                              [&](const auto& v) { return v.first == column.name; });
    if (named == values.end()) continue;
    columns += (columns.empty() ? "" : ",") + sql::quote_ident(column.name);
    placeholders += placeholders.empty() ? "?" : ",?";
    out.params.push_back(std::move(named->second));
  }
  out.sql = "INSERT INTO " + sql::quote_ident(table.name) + " (" + columns + ") VALUES (" +
            placeholders + ")";
  return out;
}

NamedValues user_values(const models::User& user) {
  return {{"id", user.ID},
          {"name", user.Name},
          {"email", user.Email},
          {"password_hash", sql::Value::secret(user.PasswordHash)},
          {"email_verified", user.EmailVerified},
          {"role", user.Role},
          {"created_at", sql::local_time(user.CreatedAt)},
          {"updated_at", sql::local_time(user.UpdatedAt)}};
}

template <typename Kind>
NamedValues token_values(const models::OneTimeToken<Kind>& token) {
  return {{"id", token.ID},
          {"user_id", token.UserID},
          {"token_hash", token.TokenHash},
          {"expires_at", sql::utc_time(token.ExpiresAt)},
          {"created_at", sql::local_time(token.CreatedAt)},
          {"updated_at", sql::local_time(token.UpdatedAt)}};
}

// Changes its argument before anything is stored, which is why insert_user passes a copy.
InsertStatement user_insert(models::User& user) {
  core::ignore(BeforeCreate(user), "the user hook only assigns an id and cannot fail");
  stamp(user.CreatedAt, user.UpdatedAt);
  // user_values names the role column every time, so the column's own default cannot apply here;
  // without this line an empty text would be sent.
  if (user.Role.empty()) user.Role = "user";
  return insert_row(schema_table("users"), user_values(user));
}

core::Status insert_user(sql::Executor& db, models::User& user, std::source_location loc) {
  models::User row = user;
  InsertStatement stmt = user_insert(row);
  auto r = db.exec(stmt.sql, stmt.params, loc);
  if (!r) return core::fail(r.error());
  // Only a stored row hands its identifier and timestamps back to the caller.
  row.Properties = user.Properties;
  user = std::move(row);
  return {};
}

template <typename Kind>
core::Status insert_token(sql::Executor& db, models::OneTimeToken<Kind>& token,
                          std::source_location loc) {
  models::OneTimeToken<Kind> row = token;
  if (auto st = BeforeCreate(row); !st) return st;
  stamp(row.CreatedAt, row.UpdatedAt);
  const InsertStatement stmt = insert_row(schema_table(Kind::kTable), token_values(row));
  auto r = db.exec(stmt.sql, stmt.params, loc);
  if (!r) return core::fail(r.error());
  // Only a stored row hands its identifier and timestamps back to the caller.
  token = std::move(row);
  return {};
}

// The template bodies live in this source file, so other sources can link only against the token
// kinds instantiated here. A new kind needs its own line for each of the three templates.
template NamedValues token_values(const models::EmailVerificationToken&);
template NamedValues token_values(const models::PasswordResetToken&);
template core::Status BeforeCreate(models::EmailVerificationToken&);
template core::Status BeforeCreate(models::PasswordResetToken&);
template core::Status insert_token(sql::Executor&, models::EmailVerificationToken&,
                                   std::source_location);
template core::Status insert_token(sql::Executor&, models::PasswordResetToken&,
                                   std::source_location);

core::Status update_user_columns(sql::Executor& db, std::string_view userID,
                                 const std::vector<std::pair<std::string, sql::Value>>& columns,
                                 std::source_location loc) {
  std::string sql = "UPDATE \"users\" SET ";
  sql::Params params;
  // Each pair ends in a comma because updated_at follows, so an empty list still gives a valid
  // statement. One pair for name gives SET "name"=?,"updated_at"=? with the parameters name, now,
  // id. The pairs must not include updated_at, which would then be assigned twice.
  for (const auto& [name, value] : columns) {
    sql += sql::quote_ident(name) + "=?,";
    params.push_back(value);
  }
  sql += "\"updated_at\"=? WHERE id = ?";
  params.push_back(sql::local_time(core::now()));
  params.push_back(std::string(userID));
  auto r = db.exec(sql, params, loc);
  // Only a failed statement is reported; the number of rows changed is not looked at here.
  if (!r) return core::fail(r.error());
  return {};
}

}  // namespace halvora::db
