#include "src/auth/passwords.h"

#include <crypt.h>
#include <openssl/crypto.h>

#include <array>
#include <memory>

#include "lib/core/random.h"

namespace halvora::auth {
namespace {

// bcrypt reads at most 72 key bytes; longer input is cut here so that the hashing library's
// own passphrase cap never turns a long offered password into an error.
constexpr std::size_t kMaxKeyBytes = 72;

// Layout of a parsed stored hash: "$" version [variant] "$" cost "$" salt+digest.
struct ParsedHash {
  std::string_view prefix;  // "$2a$10$" (up to and including the third "$")
  std::string_view rest;    // 22 salt characters, then the digest
};

core::Result<ParsedHash> parse_hash(std::string_view hash) {
  if (hash.size() < 59) return core::fail("bcrypt: hashed password is too short");
  if (hash[0] != '$') return core::fail("bcrypt: invalid hash prefix");
  std::size_t i = 1;
  if (hash[i] < '0' || hash[i] > '9') return core::fail("bcrypt: invalid hash version");
  if (hash[i] > '2') return core::fail("bcrypt: hash version is newer than supported");
  ++i;
  if (hash[i] != '$') ++i;  // one variant letter ("2a", "2b", "2y")
  if (hash[i] != '$') return core::fail("bcrypt: invalid hash version");
  ++i;
  if (hash[i] < '0' || hash[i] > '9' || hash[i + 1] < '0' || hash[i + 1] > '9') {
    return core::fail("bcrypt: invalid hash cost");
  }
  int cost = (hash[i] - '0') * 10 + (hash[i + 1] - '0');
  if (cost < 4 || cost > 31) return core::fail("bcrypt: hash cost out of range");
  i += 2;
  if (hash[i] != '$') return core::fail("bcrypt: invalid hash cost");
  ++i;
  return ParsedHash{hash.substr(0, i), hash.substr(i)};
}

// crypt_rn over `key` (cut to 72 bytes) with a "$2?$cc$" + salt setting.
core::Result<std::string> compute_bcrypt(std::string_view key, const std::string& setting) {
  std::string phrase(key.substr(0, std::min(key.size(), kMaxKeyBytes)));
  auto data = std::make_unique<crypt_data>();
  const char* out = crypt_rn(phrase.c_str(), setting.c_str(), data.get(), sizeof(crypt_data));
  if (out == nullptr || out[0] == '*') return core::fail("bcrypt: hashing failed");
  return std::string(out);
}

}  // namespace

core::Result<std::string> HashPassword(std::string_view plain) {
  if (plain.size() > kMaxKeyBytes) {
    return core::fail("bcrypt: password length exceeds 72 bytes");
  }
  // The hashing library reads a C string: the bytes after a NUL would silently not count.
  if (plain.find('\0') != std::string_view::npos) {
    return core::fail("bcrypt: password contains a NUL byte");
  }
  std::array<unsigned char, 16> salt{};
  if (auto ok = core::random_bytes(salt); !ok) return core::fail(ok.error());
  std::array<char, CRYPT_GENSALT_OUTPUT_SIZE> setting{};
  if (crypt_gensalt_rn("$2a$", kBcryptCost, reinterpret_cast<const char*>(salt.data()),
                       static_cast<int>(salt.size()), setting.data(),
                       static_cast<int>(setting.size())) == nullptr) {
    return core::fail("bcrypt: salt generation failed");
  }
  return compute_bcrypt(plain, setting.data());
}

core::Result<bool> ComparePassword(std::string_view hash, std::string_view plain) {
  auto parsed = parse_hash(hash);
  if (!parsed) return core::fail(parsed.error());
  // No stored hash covers a NUL (HashPassword refuses one); cutting the offered password there
  // would let "\0anything" log in with the empty password.
  if (plain.find('\0') != std::string_view::npos) return false;
  // libxcrypt knows the lettered variants only; a bare "$2$" is computed as "$2a$".
  std::string prefix(parsed->prefix);
  if (prefix[2] == '$') prefix.insert(2, "a");
  if (prefix[1] != '2') prefix[1] = '2';
  std::string setting = prefix + std::string(parsed->rest.substr(0, 22));
  auto computed = compute_bcrypt(plain, setting);
  if (!computed) return core::fail(computed.error());
  std::string_view mine = std::string_view(*computed).substr(prefix.size());
  if (mine.size() != parsed->rest.size()) return false;
  return CRYPTO_memcmp(mine.data(), parsed->rest.data(), mine.size()) == 0;
}

}  // namespace halvora::auth
