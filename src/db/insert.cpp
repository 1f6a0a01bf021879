#include "src/db/insert.h"

#include "lib/core/random.h"

namespace halvora::db {
namespace {

void stamp(core::Instant& created_at, core::Instant& updated_at) {
  const core::Instant now = core::now();
  if (created_at == core::Instant{}) created_at = now;
  if (updated_at == core::Instant{}) updated_at = now;
}

template <typename Token>
core::Status insert_token_row(sql::Executor& db, std::string_view table, Token& token,
                              const std::source_location& loc) {
  Token row = token;
  (void)BeforeCreate(row);
  stamp(row.CreatedAt, row.UpdatedAt);
  const std::string q = sql::quote_ident(table);
  auto r = db.exec("INSERT INTO " + q +
                       " (\"id\",\"user_id\",\"token_hash\",\"expires_at\",\"created_at\","
                       "\"updated_at\") VALUES (?,?,?,?,?,?)",
                   {row.ID, row.UserID, row.TokenHash, sql::utc_time(row.ExpiresAt),
                    sql::local_time(row.CreatedAt), sql::local_time(row.UpdatedAt)},
                   loc);
  if (!r) return core::fail(r.error());
  // Only a stored row hands its identifier and timestamps back to the caller.
  token = std::move(row);
  return {};
}

}  // namespace

core::Status BeforeCreate(models::User& user) {
  user.ID = core::uuid_v4();
  return {};
}
core::Status BeforeCreate(models::EmailVerificationToken& token) {
  token.ID = core::uuid_v4();
  return {};
}
core::Status BeforeCreate(models::PasswordResetToken& token) {
  token.ID = core::uuid_v4();
  return {};
}

InsertStatement user_insert(models::User& user) {
  (void)BeforeCreate(user);
  stamp(user.CreatedAt, user.UpdatedAt);
  if (user.Role.empty()) user.Role = "user";
  return InsertStatement{
      "INSERT INTO \"users\" (\"id\",\"name\",\"email\",\"password_hash\",\"email_verified\","
      "\"role\",\"created_at\",\"updated_at\") VALUES (?,?,?,?,?,?,?,?)",
      {user.ID, user.Name, user.Email, sql::Value::secret(user.PasswordHash), user.EmailVerified,
       user.Role, sql::local_time(user.CreatedAt), sql::local_time(user.UpdatedAt)}};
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

core::Status insert_token(sql::Executor& db, std::string_view table,
                          models::EmailVerificationToken& token, std::source_location loc) {
  return insert_token_row(db, table, token, loc);
}

core::Status insert_token(sql::Executor& db, std::string_view table,
                          models::PasswordResetToken& token, std::source_location loc) {
  return insert_token_row(db, table, token, loc);
}

core::Status update_user_columns(sql::Executor& db, std::string_view userID,
                                 const std::vector<std::pair<std::string, sql::Value>>& columns,
                                 std::source_location loc) {
  std::string sql = "UPDATE \"users\" SET ";
  sql::Params params;
  for (const auto& [name, value] : columns) {
    sql += sql::quote_ident(name) + "=?,";
    params.push_back(value);
  }
  sql += "\"updated_at\"=? WHERE id = ?";
  params.push_back(sql::local_time(core::now()));
  params.push_back(std::string(userID));
  auto r = db.exec(sql, params, loc);
  if (!r) return core::fail(r.error());
  return {};
}

}  // namespace halvora::db
