// The two one-time token tables. Tokens are looked up by digest and strict expiry, and
// removed singly or per user; they are never updated.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "lib/core/error.h"
#include "lib/core/time.h"
#include "src/db/db.h"
#include "src/models/auth_tokens.h"

namespace halvora::repo {

class EmailVerificationTokenRepo {
 public:
  explicit EmailVerificationTokenRepo(db::Handle db) : db_(std::move(db)) {}

  // `token` then carries its ID, CreatedAt and UpdatedAt.
  core::Status Create(models::EmailVerificationToken& token) const;
  // The token with this digest whose expires_at is strictly after `now` (UTC), or none.
  core::Result<std::optional<models::EmailVerificationToken>> FindValidByHash(
      std::string_view tokenHash, core::Instant now) const;
  core::Status DeleteByID(std::string_view id) const;
  core::Status DeleteByUserID(std::string_view userID) const;

 private:
  db::Handle db_;
};

class PasswordResetTokenRepo {
 public:
  explicit PasswordResetTokenRepo(db::Handle db) : db_(std::move(db)) {}

  core::Status Create(models::PasswordResetToken& token) const;
  core::Result<std::optional<models::PasswordResetToken>> FindValidByHash(
      std::string_view tokenHash, core::Instant now) const;
  core::Status DeleteByID(std::string_view id) const;
  core::Status DeleteByUserID(std::string_view userID) const;

 private:
  db::Handle db_;
};

EmailVerificationTokenRepo NewEmailVerificationTokenRepo(db::Handle db);
PasswordResetTokenRepo NewPasswordResetTokenRepo(db::Handle db);

}  // namespace halvora::repo
