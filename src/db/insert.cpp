/*
 * Writes new users and one-time tokens, and updates chosen columns of a user. An insert works on a
 * copy: the copy gets its id, missing timestamps and defaults, is written with bound parameters,
 * and replaces the caller's object only after the database accepted it. Column names and
 * placeholders come from the schema declaration, so the value lists here must follow its column
 * order.
 */
#include "src/db/insert.h"

#include "lib/core/random.h"
#include "src/db/migrate.h"

namespace halvora::db {
namespace {

// A default-constructed Instant counts as unset. Both fields take the same reading of the clock,
// so a new row starts with equal timestamps, while values already set are kept.
void stamp(core::Instant& created_at, core::Instant& updated_at) {
  const core::Instant now = core::now();
  if (created_at == core::Instant{}) created_at = now;
  if (updated_at == core::Instant{}) updated_at = now;
}

// INSERT INTO <table> (<every column>) VALUES (?,...): the values go in table order.
std::string insert_sql(std::string_view table_name) {
  const sql::Table& table = schema_table(table_name);
  std::string placeholders;
  // One placeholder for each declared column: three columns give "?,?,?".
  for (std::size_t i = 0; i < table.columns.size(); ++i) placeholders += i == 0 ? "?" : ",?";
  return "INSERT INTO " + sql::quote_ident(table.name) + " (" + column_list(table) + ") VALUES (" +
         placeholders + ")";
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

InsertStatement user_insert(models::User& user) {
  core::ignore(BeforeCreate(user), "the user hook only assigns an id and cannot fail");
  stamp(user.CreatedAt, user.UpdatedAt);
  if (user.Role.empty()) user.Role = "user";
  static const std::string statement = insert_sql("users");
  // Adding or moving a column in the users table means changing this list too, because values are
  // bound by position. The hash is wrapped as a secret value, unlike its neighbours.
  return InsertStatement{
      statement,
      {user.ID, user.Name, user.Email, sql::Value::secret(user.PasswordHash), user.EmailVerified,
       user.Role, sql::local_time(user.CreatedAt), sql::local_time(user.UpdatedAt)}};
}

core::Status insert_user(sql::Executor& db, models::User& user, std::source_location loc) {
  // On a failed insert the caller's user still has its old id, role and timestamps.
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
  // Each Kind is a separate instantiation with its own static, so the two token tables do not
  // share a statement.
  static const std::string statement = insert_sql(Kind::kTable);
  models::OneTimeToken<Kind> row = token;
  if (auto st = BeforeCreate(row); !st) return st;
  stamp(row.CreatedAt, row.UpdatedAt);
  auto r = db.exec(statement,
                   {row.ID, row.UserID, row.TokenHash, sql::utc_time(row.ExpiresAt),
                    sql::local_time(row.CreatedAt), sql::local_time(row.UpdatedAt)},
                   loc);
  if (!r) return core::fail(r.error());
  // Only a stored row hands its identifier and timestamps back to the caller.
  token = std::move(row);
  return {};
}

// The template bodies are visible only in this source file, so each token kind used elsewhere
// needs its instantiation here or linking fails.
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
  for (const auto& [name, value] : columns) {
    // Every assignment ends in a comma because updated_at always follows. One column "name" gives
    // SET "name"=?,"updated_at"=?, and an empty list is still valid SQL.
    sql += sql::quote_ident(name) + "=?,";
    params.push_back(value);
  }
  sql += "\"updated_at\"=? WHERE id = ?";
  // Parameters must follow the placeholders: the column values, then the time, then the id for the
  // WHERE clause.
  params.push_back(sql::local_time(core::now()));
  params.push_back(std::string(userID));
  auto r = db.exec(sql, params, loc);
  if (!r) return core::fail(r.error());
  return {};
}

}  // namespace halvora::db
