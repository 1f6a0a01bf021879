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
#include "src/repo/target.h"

namespace halvora::repo {

class EmailVerificationTokenRepo {
 public:
  explicit EmailVerificationTokenRepo(db::Handle db) : db_(std::move(db)) {}
  // This repository with its statements inside the running transaction `tx`.
  EmailVerificationTokenRepo in(sql::Session& tx) const {
    EmailVerificationTokenRepo r = *this;
    r.db_ = db_.in(tx);
    return r;
  }

  // `token` then carries its ID, CreatedAt and UpdatedAt.
  core::Status Create(models::EmailVerificationToken& token) const;
  // The token with this digest whose expires_at is strictly after `now` (UTC), or none.
  core::Result<std::optional<models::EmailVerificationToken>> FindValidByHash(
      std::string_view tokenHash, core::Instant now) const;
  // The number of tokens removed (0 or 1): of several callers racing to consume one token,
  // only the one that removed it may act on it.
  core::Result<std::int64_t> DeleteByID(std::string_view id) const;
  core::Status DeleteByUserID(std::string_view userID) const;

 private:
  Target db_;
};

class PasswordResetTokenRepo {
 public:
  explicit PasswordResetTokenRepo(db::Handle db) : db_(std::move(db)) {}
  // This repository with its statements inside the running transaction `tx`.
  PasswordResetTokenRepo in(sql::Session& tx) const {
    PasswordResetTokenRepo r = *this;
    r.db_ = db_.in(tx);
    return r;
  }

  core::Status Create(models::PasswordResetToken& token) const;
  core::Result<std::optional<models::PasswordResetToken>> FindValidByHash(
      std::string_view tokenHash, core::Instant now) const;
  // The number of tokens removed (0 or 1): of several callers racing to consume one token,
  // only the one that removed it may act on it.
  core::Result<std::int64_t> DeleteByID(std::string_view id) const;
  core::Status DeleteByUserID(std::string_view userID) const;

 private:
  Target db_;
};

EmailVerificationTokenRepo NewEmailVerificationTokenRepo(db::Handle db);
PasswordResetTokenRepo NewPasswordResetTokenRepo(db::Handle db);

}  // namespace halvora::repo
