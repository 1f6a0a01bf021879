// One-time tokens: only the SHA-256 digest of the mailed token is stored.
#pragma once

#include <string>
#include <string_view>

#include "lib/core/time.h"

namespace halvora::models {

// A row of a one-time token table. The two tables hold the same columns; `Kind` names the
// table and keeps the two record types apart.
template <typename Kind>
struct OneTimeToken {
  static constexpr std::string_view kTable = Kind::kTable;

  std::string ID;  // random UUID, assigned on insertion
  std::string UserID;
  std::string TokenHash;      // 64 lower-case hex digits
  core::Instant ExpiresAt{};  // UTC
  core::Instant CreatedAt{};
  core::Instant UpdatedAt{};
};

struct EmailVerificationKind {
  static constexpr std::string_view kTable = "email_verification_tokens";
};
struct PasswordResetKind {
  static constexpr std::string_view kTable = "password_reset_tokens";
};

using EmailVerificationToken = OneTimeToken<EmailVerificationKind>;
using PasswordResetToken = OneTimeToken<PasswordResetKind>;

}  // namespace halvora::models
