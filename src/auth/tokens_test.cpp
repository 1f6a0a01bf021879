/*
 * Checks the form and uniqueness of new tokens, the digests of known texts and the expiry times to
 * the nanosecond.
 */
#include "src/auth/tokens.h"

#include <gtest/gtest.h>

#include <set>

namespace halvora::auth {
namespace {

using namespace std::chrono_literals;

TEST(NewToken, Is43UrlSafeCharactersWithoutPadding) {
  // The set drops duplicates, so 200 entries at the end mean that no two tokens were equal.
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    auto t = NewToken();
    ASSERT_TRUE(t);
    ASSERT_EQ(t->size(), 43u);
    for (char c : *t) {
      // isalnum is undefined for negative values other than EOF, hence the cast.
      EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_') << *t;
    }
    seen.insert(*t);
  }
  EXPECT_EQ(seen.size(), 200u);
}

TEST(HashToken, IsSha256HexOfTheExactText) {
  EXPECT_EQ(HashToken("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(HashToken(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(HashToken("tok"), HashToken("tok"));
  // A blank on either side changes the digest, so the text is not trimmed first.
  EXPECT_NE(HashToken("tok"), HashToken(" tok"));
  EXPECT_NE(HashToken("tok"), HashToken("tok "));
}

TEST(TokenExpiry, AddsExactLifetimeOnTheTimeLine) {
  // 2026-03-29 01:30 UTC lies on a daylight-saving change in much of Europe; no zone plays a part.
  core::Instant now = core::Instant{} + std::chrono::seconds(1774747800) + 123456789ns;
  EXPECT_EQ(VerifyTokenExpiresAt(now) - now, 86'400'000'000'000ns);
  EXPECT_EQ(ResetTokenExpiresAt(now) - now, 3'600'000'000'000ns);
}

}  // namespace
}  // namespace halvora::auth
