// HashPassword / ComparePassword against calling libxcrypt directly, same password and cost,
// in the same run.
#include <benchmark/benchmark.h>
#include <crypt.h>
#include <openssl/crypto.h>

#include <array>
#include <cstring>
#include <memory>
#include <string>

#include "lib/core/random.h"
#include "src/auth/passwords.h"

namespace {

// Times the project's password functions next to bare crypt_rn calls, so the gap within a pair is
// what the wrapper adds. The raw hashing loop draws a fresh salt on each pass. Both comparing
// loops share one hash from storedHash, fetched before their loops so that making it stays out of
// the timing.
const std::string kPassword = "correct horse battery staple";

void BM_HashPassword(benchmark::State& state) {
  for (auto _ : state) {
    auto h = halvora::auth::HashPassword(kPassword);
    if (!h) state.SkipWithError("hash failed");
    benchmark::DoNotOptimize(h);
  }
}

void BM_LibxcryptHash(benchmark::State& state) {
  // A large work area, so it lives on the heap; it is zeroed once and reused by each pass.
  auto data = std::make_unique<crypt_data>();
  for (auto _ : state) {
    std::array<unsigned char, 16> salt{};
    (void)halvora::core::random_bytes(salt);
    char setting[CRYPT_GENSALT_OUTPUT_SIZE];
    // Encodes the 16 salt bytes as 22 characters behind $2a$10$, 29 in all; cost 10 means 2^10 =
    // 1,024 rounds of key setup.
    crypt_gensalt_rn("$2a$", 10, reinterpret_cast<const char*>(salt.data()), 16, setting,
                     sizeof setting);
    const char* out = crypt_rn(kPassword.c_str(), setting, data.get(), sizeof(crypt_data));
    benchmark::DoNotOptimize(out);
  }
}

const std::string& storedHash() {
  static const std::string hash = *halvora::auth::HashPassword(kPassword);
  return hash;
}

void BM_ComparePassword(benchmark::State& state) {
  const std::string& hash = storedHash();
  for (auto _ : state) {
    auto ok = halvora::auth::ComparePassword(hash, kPassword);
    if (!ok || !*ok) state.SkipWithError("compare failed");
    benchmark::DoNotOptimize(ok);
  }
}

void BM_LibxcryptCompare(benchmark::State& state) {
  const std::string& hash = storedHash();
  auto data = std::make_unique<crypt_data>();
  for (auto _ : state) {
    // The stored hash doubles as the setting: crypt_rn takes prefix, cost and salt from its start.
    const char* out = crypt_rn(kPassword.c_str(), hash.c_str(), data.get(), sizeof(crypt_data));
    // Null is tested first, since crypt_rn may fail and CRYPTO_memcmp would read through the
    // pointer.
    bool same = out != nullptr && CRYPTO_memcmp(out, hash.data(), hash.size()) == 0;
    benchmark::DoNotOptimize(same);
  }
}

// Interleaved and repeated so that drift of the machine hits both sides alike.
BENCHMARK(BM_HashPassword)->Unit(benchmark::kMillisecond)->MinTime(1.0)->Repetitions(5);
BENCHMARK(BM_LibxcryptHash)->Unit(benchmark::kMillisecond)->MinTime(1.0)->Repetitions(5);
BENCHMARK(BM_ComparePassword)->Unit(benchmark::kMillisecond)->MinTime(1.0)->Repetitions(5);
BENCHMARK(BM_LibxcryptCompare)->Unit(benchmark::kMillisecond)->MinTime(1.0)->Repetitions(5);

}  // namespace

BENCHMARK_MAIN();
