/*
 * Makes random token texts, digests token texts and adds fixed lifetimes to an instant, with no
 * state shared between the functions.
 */
#include "src/auth/tokens.h"

#include <openssl/evp.h>

#include <array>

#include "lib/core/base64.h"
#include "lib/core/hex.h"
#include "lib/core/random.h"

namespace halvora::auth {

core::Result<std::string> NewToken() {
  std::array<unsigned char, 32> raw{};
  // Without random bytes there is no token; going on would encode the zeroed buffer.
  if (auto ok = core::random_bytes(raw); !ok) return core::fail(ok.error());
  // The URL-safe alphabet of RFC 4648 section 5, unpadded: 32 bytes give 43 characters.
  std::string out =
      core::base64_encode(std::string_view(reinterpret_cast<const char*>(raw.data()), raw.size()));
  while (!out.empty() && out.back() == '=') out.pop_back();
  // Swapping one character for one keeps the length at 43.
  for (char& c : out) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return out;
}

std::string HashToken(std::string_view plainToken) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int len = 0;
  // SHA-256 sets len to 32, so only that part of the larger buffer becomes hex.
  EVP_Digest(plainToken.data(), plainToken.size(), digest.data(), &len, EVP_sha256(), nullptr);
  return core::hex_encode(std::span(digest.data(), len));
}

core::Instant VerifyTokenExpiresAt(core::Instant now) {
  return now + kVerifyTokenLifetime;
}
core::Instant ResetTokenExpiresAt(core::Instant now) {
  return now + kResetTokenLifetime;
}

}  // namespace halvora::auth
