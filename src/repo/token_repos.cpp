#include "src/repo/token_repos.h"

#include "src/db/insert.h"

namespace halvora::repo {
namespace {

constexpr std::string_view kVerifyTable = "email_verification_tokens";
constexpr std::string_view kResetTable = "password_reset_tokens";

template <typename Token>
core::Result<std::optional<Token>> find_valid(sql::Executor& db, std::string_view table,
                                              std::string_view tokenHash, core::Instant now,
                                              const std::source_location& loc) {
  const std::string t = sql::quote_ident(table);
  auto row = db.first(
      "SELECT \"id\",\"user_id\",\"token_hash\",\"expires_at\",\"created_at\","
      "\"updated_at\" FROM " +
          t + " WHERE token_hash = ? AND expires_at > ? ORDER BY " + t + ".\"id\" LIMIT 1",
      {tokenHash, sql::utc_time(now)}, loc);
  if (!row) return core::fail(row.error());
  if (!row->has_value()) return std::optional<Token>();
  const sql::Row& r = **row;
  Token token;
  token.ID = r.text(0);
  token.UserID = r.text(1);
  token.TokenHash = r.text(2);
  token.ExpiresAt = r.instant(3);
  token.CreatedAt = r.instant(4);
  token.UpdatedAt = r.instant(5);
  return std::optional<Token>(std::move(token));
}

// The number of rows removed.
core::Result<std::int64_t> delete_where(sql::Executor& db, std::string_view table,
                                        std::string_view condition, std::string_view value,
                                        const std::source_location& loc) {
  return db.exec("DELETE FROM " + sql::quote_ident(table) + " WHERE " + std::string(condition),
                 {value}, loc);
}

core::Status status(const core::Result<std::int64_t>& r) {
  if (!r) return core::fail(r.error());
  return {};
}

}  // namespace

EmailVerificationTokenRepo NewEmailVerificationTokenRepo(db::Handle db) {
  return EmailVerificationTokenRepo(std::move(db));
}

PasswordResetTokenRepo NewPasswordResetTokenRepo(db::Handle db) {
  return PasswordResetTokenRepo(std::move(db));
}

core::Status EmailVerificationTokenRepo::Create(models::EmailVerificationToken& token) const {
  return db::insert_token(*db_, kVerifyTable, token);
}

core::Result<std::optional<models::EmailVerificationToken>>
EmailVerificationTokenRepo::FindValidByHash(std::string_view tokenHash, core::Instant now) const {
  return find_valid<models::EmailVerificationToken>(*db_, kVerifyTable, tokenHash, now,
                                                    std::source_location::current());
}

core::Result<std::int64_t> EmailVerificationTokenRepo::DeleteByID(std::string_view id) const {
  return delete_where(*db_, kVerifyTable, "id = ?", id, std::source_location::current());
}

core::Status EmailVerificationTokenRepo::DeleteByUserID(std::string_view userID) const {
  return status(
      delete_where(*db_, kVerifyTable, "user_id = ?", userID, std::source_location::current()));
}

core::Status PasswordResetTokenRepo::Create(models::PasswordResetToken& token) const {
  return db::insert_token(*db_, kResetTable, token);
}

core::Result<std::optional<models::PasswordResetToken>> PasswordResetTokenRepo::FindValidByHash(
    std::string_view tokenHash, core::Instant now) const {
  return find_valid<models::PasswordResetToken>(*db_, kResetTable, tokenHash, now,
                                                std::source_location::current());
}

core::Result<std::int64_t> PasswordResetTokenRepo::DeleteByID(std::string_view id) const {
  return delete_where(*db_, kResetTable, "id = ?", id, std::source_location::current());
}

core::Status PasswordResetTokenRepo::DeleteByUserID(std::string_view userID) const {
  return status(
      delete_where(*db_, kResetTable, "user_id = ?", userID, std::source_location::current()));
}

}  // namespace halvora::repo
