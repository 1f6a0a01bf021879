/*
 * Hashes one password and writes it, with a fixed table of accounts, to the database. For each
 * table entry the user row is upserted first, because the preferences row is keyed by the id that
 * this step returns. The first failure ends the run, and this code opens no transaction, so
 * accounts handled before it are not rolled back here.
 */
#include "src/db/seed.h"

#include "src/auth/passwords.h"
#include "src/db/insert.h"
#include "src/db/seed_internal.h"

namespace halvora::db {
namespace {

models::User seed_user(std::string name, std::string email, std::string role, std::string lang,
                       bool dark) {
  models::User u;
  u.Name = std::move(name);
  u.Email = std::move(email);
  u.Role = std::move(role);
  u.EmailVerified = true;
  u.Properties.Lang = std::move(lang);
  u.Properties.Dark = dark;
  return u;
}

}  // namespace

namespace detail {

const std::vector<models::User>& seedUsers() {
  static const std::vector<models::User> users = {
      seed_user("Admin User", "admin@example.com", "admin", "en", true),
      seed_user("Normal User", "user@example.com", "user", "it", false),
      seed_user("Demo One", "demo1@example.com", "user", "en", true),
      seed_user("Demo Two", "demo2@example.com", "user", "en", true),
      seed_user("Demo Three", "demo3@example.com", "user", "en", true),
  };
  return users;
}

core::Result<std::string> upsertUser(sql::Database& database, models::User user) {
  // The clause added below has no placeholders: it takes its values from `excluded`, the row the
  // insert proposed, so `stmt.params` stays as it is.
  InsertStatement stmt = user_insert(user);
  // On an existing address the row keeps its id and created_at.
  stmt.sql +=
      " ON CONFLICT (\"email\") DO UPDATE SET \"name\"=excluded.\"name\","
      "\"role\"=excluded.\"role\",\"email_verified\"=excluded.\"email_verified\","
      "\"password_hash\"=excluded.\"password_hash\",\"updated_at\"=excluded.\"updated_at\"";
  if (auto r = database.exec(stmt.sql, stmt.params); !r) {
    return core::fail_wrap("seed user " + user.Email, r.error());
  }
  // The id is read back by address because, after a conflict, the id in force is the existing
  // row's.
  auto row = database.first(
      "SELECT \"id\" FROM \"users\" WHERE email = ? ORDER BY \"users\".\"id\" LIMIT 1",
      {user.Email});
  if (!row) return core::fail_wrap("load seeded user " + user.Email, row.error());
  if (!row->has_value()) {
    return core::fail_wrap("load seeded user " + user.Email, core::Error("record not found"));
  }
  return (*row)->text(0);
}

// On a conflict the stored row wins, so a repeated run does not reset a changed language or theme.
// `userEmail` serves only the error text.
core::Status upsertUserProperties(sql::Database& database, const models::UserProperties& props,
                                  std::string_view userEmail) {
  auto r = database.exec(
      "INSERT INTO \"user_properties\" (\"user_id\",\"lang\",\"dark\") VALUES (?,?,?) "
      "ON CONFLICT (\"user_id\") DO NOTHING",
      {props.UserId, props.Lang, props.Dark});
  if (!r) return core::fail_wrap("seed user properties " + std::string(userEmail), r.error());
  return {};
}

}  // namespace detail

core::Status Seed(sql::Database& database, std::string_view password) {
  // Hashing once before the loop gives all accounts the same hash, and a rejected password fails
  // before any row is written.
  auto hash = auth::HashPassword(password);
  if (!hash) return core::fail_wrap("hash seed password", hash.error());
  for (const models::User& entry : detail::seedUsers()) {
    // The table is const and shared by all calls, so the hash goes into a copy.
    models::User user = entry;
    user.PasswordHash = *hash;
    auto id = detail::upsertUser(database, user);
    if (!id) return core::fail(id.error());
    models::UserProperties props = entry.Properties;
    props.UserId = *id;
    if (auto ok = detail::upsertUserProperties(database, props, entry.Email); !ok) return ok;
  }
  return {};
}

}  // namespace halvora::db
