// One-time tokens: 43-character URL-safe random texts, stored only as SHA-256 hex digests.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "lib/core/error.h"
#include "lib/core/time.h"

namespace halvora::auth {

inline constexpr std::chrono::hours kVerifyTokenLifetime{24};
inline constexpr std::chrono::hours kResetTokenLifetime{1};

// 32 secure random bytes in unpadded URL-safe Base64.
core::Result<std::string> NewToken();

// SHA-256 of the text exactly as given, 64 lower-case hex digits.
std::string HashToken(std::string_view plainToken);

// `now` + 24 hours / + 1 hour; the result is an absolute (UTC) instant.
core::Instant VerifyTokenExpiresAt(core::Instant now);
core::Instant ResetTokenExpiresAt(core::Instant now);

}  // namespace halvora::auth
