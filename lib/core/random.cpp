/*
 * Draws bytes from OpenSSL's generator, formats them as version-4 UUIDs and checks UUID text.
 * random_bytes reports failure to its caller, whereas uuid_v4 has no error to return and ends the
 * process.
 */
#include "lib/core/random.h"

#include <openssl/rand.h>

#include <array>
#include <cstdio>
#include <cstdlib>

#include "lib/core/hex.h"

namespace halvora::core {

Status random_bytes(std::span<unsigned char> out) {
  if (out.empty()) return {};
  if (RAND_bytes(out.data(), static_cast<int>(out.size())) != 1) {
    return fail("secure random source failed");
  }
  return {};
}

std::string uuid_v4() {
  std::array<unsigned char, 16> b{};
  if (!random_bytes(b)) {
    std::fputs("fatal: secure random source failed\n", stderr);
    std::abort();
  }
  // Keeps the low four bits and sets the version digit to 4: 0xab becomes 0x4b.
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
  // Sets the top two bits to 10, the variant: 0xff becomes 0xbf.
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
  std::string s;
  s.reserve(36);
  for (std::size_t i = 0; i < b.size(); ++i) {
    // Hyphens before these bytes land at text positions 8, 13, 18 and 23, where is_uuid_text
    // expects them.
    if (i == 4 || i == 6 || i == 8 || i == 10) s.push_back('-');
    append_hex(s, b[i]);
  }
  return s;
}

bool is_uuid_text(std::string_view text) {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return false;
    }
  }
  return true;
}

}  // namespace halvora::core
