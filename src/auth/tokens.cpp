#include "src/auth/tokens.h"

#include <openssl/evp.h>

#include <array>

#include "lib/core/random.h"

namespace halvora::auth {

core::Result<std::string> NewToken() {
  std::array<unsigned char, 32> raw{};
  if (auto ok = core::random_bytes(raw); !ok) return core::fail(ok.error());
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  out.reserve(43);
  std::size_t i = 0;
  for (; i + 3 <= raw.size(); i += 3) {
    std::uint32_t v = (raw[i] << 16) | (raw[i + 1] << 8) | raw[i + 2];
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(kAlphabet[(v >> 6) & 63]);
    out.push_back(kAlphabet[v & 63]);
  }
  // 32 = 30 + 2: the last two bytes give three characters, unpadded.
  std::uint32_t v = (raw[i] << 16) | (raw[i + 1] << 8);
  out.push_back(kAlphabet[(v >> 18) & 63]);
  out.push_back(kAlphabet[(v >> 12) & 63]);
  out.push_back(kAlphabet[(v >> 6) & 63]);
  return out;
}

std::string HashToken(std::string_view plainToken) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int len = 0;
  EVP_Digest(plainToken.data(), plainToken.size(), digest.data(), &len, EVP_sha256(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(len * 2);
  for (unsigned int i = 0; i < len; ++i) {
    out.push_back(kHex[digest[i] >> 4]);
    out.push_back(kHex[digest[i] & 15]);
  }
  return out;
}

core::Instant VerifyTokenExpiresAt(core::Instant now) {
  return now + kVerifyTokenLifetime;
}
core::Instant ResetTokenExpiresAt(core::Instant now) {
  return now + kResetTokenLifetime;
}

}  // namespace halvora::auth
