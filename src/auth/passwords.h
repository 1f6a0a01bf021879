// bcrypt password hashes ($2a$, cost 10) on libxcrypt.
#pragma once

#include <string>
#include <string_view>

#include "lib/core/error.h"

namespace halvora::auth {

inline constexpr int kBcryptCost = 10;

// The 60-character "$2a$10$..." text. Passwords over 72 bytes fail with
// "bcrypt: password length exceeds 72 bytes"; a password holding a NUL byte fails too.
core::Result<std::string> HashPassword(std::string_view plain);

// true on a match, false on a mismatch (never an error); an error for a malformed stored
// hash. Accepts other costs and the 2a/2b/2y variants; only the first 72 bytes count. An
// offered password holding a NUL byte is a mismatch.
core::Result<bool> ComparePassword(std::string_view hash, std::string_view plain);

}  // namespace halvora::auth
