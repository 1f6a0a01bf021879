#include "lib/core/random.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <pthread.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "lib/core/hex.h"

namespace halvora::core {
namespace {

// Identifiers are drawn from a per-thread block of generator output: one RAND_bytes call per
// 256 identifiers instead of one each (every call costs a generator lock and a fork check).
// Bytes are wiped as they are handed out, and a forked child starts with an empty block, so no
// two processes or identifiers ever share bytes.
constexpr std::size_t kBlockSize = 4096;

struct RandomBlock {
  std::array<unsigned char, kBlockSize> bytes{};
  std::size_t used = kBlockSize;  // nothing left until the first fill

  void forget() {
    OPENSSL_cleanse(bytes.data(), bytes.size());
    used = kBlockSize;
  }
  ~RandomBlock() { forget(); }
};

thread_local RandomBlock block;

// In the child only the forking thread exists, and the handler runs on it: its block is the
// only one the child could ever read.
void forget_block_in_child() {
  block.forget();
}

bool fork_safe() {
  static const bool registered = pthread_atfork(nullptr, nullptr, forget_block_in_child) == 0;
  return registered;
}

// Fills `out` (at most kBlockSize bytes) from this thread's block.
bool take_from_block(std::span<unsigned char> out) {
  if (!fork_safe()) return static_cast<bool>(random_bytes(out));
  if (kBlockSize - block.used < out.size()) {
    if (RAND_bytes(block.bytes.data(), static_cast<int>(kBlockSize)) != 1) {
      block.forget();
      return false;
    }
    block.used = 0;
  }
  unsigned char* from = block.bytes.data() + block.used;
  std::memcpy(out.data(), from, out.size());
  OPENSSL_cleanse(from, out.size());
  block.used += out.size();
  return true;
}

}  // namespace

Status random_bytes(std::span<unsigned char> out) {
  if (out.empty()) return {};
  if (RAND_bytes(out.data(), static_cast<int>(out.size())) != 1) {
    return fail("secure random source failed");
  }
  return {};
}

std::string uuid_v4() {
  std::array<unsigned char, 16> b{};
  if (!take_from_block(b)) {
    std::fputs("fatal: secure random source failed\n", stderr);
    std::abort();
  }
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
  std::string s;
  s.reserve(36);
  for (std::size_t i = 0; i < b.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) s.push_back('-');
    append_hex(s, b[i]);
  }
  OPENSSL_cleanse(b.data(), b.size());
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
