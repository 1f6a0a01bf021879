// The two one-time token tables. Tokens are looked up by digest and strict expiry, and
// removed singly or per user; they are never updated.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "lib/core/error.h"
#include "lib/core/time.h"
#include "src/db/db.h"
#include "src/models/auth_tokens.h"
#include "src/repo/target.h"

namespace halvora::repo {

// The repository of the table that holds `Token` records.
template <typename Token>
class TokenRepo : public Repository<TokenRepo<Token>> {
 public:
  using Repository<TokenRepo<Token>>::Repository;

  // `token` then carries its ID, CreatedAt and UpdatedAt.
  core::Status Create(Token& token) const;
  // The token with this digest whose expires_at is strictly after `now` (UTC), or none.
  core::Result<std::optional<Token>> FindValidByHash(std::string_view tokenHash,
                                                     core::Instant now) const;
  // The number of tokens removed (0 or 1): of several callers racing to consume one token,
  // only the one that removed it may act on it.
  core::Result<std::int64_t> DeleteByID(std::string_view id) const;
  core::Status DeleteByUserID(std::string_view userID) const;
};

using EmailVerificationTokenRepo = TokenRepo<models::EmailVerificationToken>;
using PasswordResetTokenRepo = TokenRepo<models::PasswordResetToken>;
extern template class TokenRepo<models::EmailVerificationToken>;
extern template class TokenRepo<models::PasswordResetToken>;

EmailVerificationTokenRepo NewEmailVerificationTokenRepo(db::Handle db);
PasswordResetTokenRepo NewPasswordResetTokenRepo(db::Handle db);

}  // namespace halvora::repo
