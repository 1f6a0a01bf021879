// One-time tokens: only the SHA-256 digest of the mailed token is stored.
#pragma once

#include <string>

#include "lib/core/time.h"

namespace halvora::models {

struct EmailVerificationToken {
  std::string ID;  // random UUID, assigned on insertion
  std::string UserID;
  std::string TokenHash;      // 64 lower-case hex digits
  core::Instant ExpiresAt{};  // UTC
  core::Instant CreatedAt{};
  core::Instant UpdatedAt{};
};

struct PasswordResetToken {
  std::string ID;
  std::string UserID;
  std::string TokenHash;
  core::Instant ExpiresAt{};
  core::Instant CreatedAt{};
  core::Instant UpdatedAt{};
};

}  // namespace halvora::models
