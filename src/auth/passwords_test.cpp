/*
 * Hashes come from HashPassword or straight from libxcrypt, and ComparePassword must then tell
 * apart three outcomes: a match, a mismatch and an error. The cases sit at the edges of bcrypt's
 * input, 72 bytes and NUL bytes, and at stored texts that are damaged in one place each.
 */
#include "src/auth/passwords.h"

#include <crypt.h>
#include <gtest/gtest.h>

#include <string>

namespace halvora::auth {
namespace {

TEST(HashPassword, WritesVersion2aCost10In60Characters) {
  auto a = HashPassword("tulipfox");
  auto b = HashPassword("tulipfox");
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->size(), 60u);
  EXPECT_EQ(a->substr(0, 7), "$2a$10$");
  EXPECT_NE(*a, *b) << "each hash draws a fresh salt";
  EXPECT_EQ(ComparePassword(*a, "tulipfox"), true);
  EXPECT_EQ(ComparePassword(*b, "tulipfox"), true);
  EXPECT_EQ(ComparePassword(*a, "tulipfoX"), false);
}

TEST(HashPassword, LimitsInputTo72Bytes) {
  struct Case {
    std::string password;
    bool accepted;
  };
  // The limit counts bytes, not characters: 30 characters would fit, but they are refused for
  // their 90 bytes.
  std::string three_byte;
  for (int i = 0; i < 30; ++i) three_byte += "\xe2\x82\xac";  // 30 x U+20AC = 90 bytes
  const Case cases[] = {
      {std::string(72, 'x'), true},
      {std::string(73, 'x'), false},
      {three_byte, false},
      {"", true},
  };
  for (const auto& c : cases) {
    auto hash = HashPassword(c.password);
    EXPECT_EQ(hash.has_value(), c.accepted) << c.password.size() << " bytes";
    if (!hash) {
      EXPECT_EQ(hash.error().text(), "bcrypt: password length exceeds 72 bytes");
    } else {
      EXPECT_EQ(ComparePassword(*hash, c.password), true);
    }
  }
}

TEST(ComparePassword, IgnoresBytesBeyondThe72ndAndNeverFailsOnLongInput) {
  // Exactly 72 bytes fill bcrypt's input, so appended text changes nothing, while a key one byte
  // shorter gives another digest.
  std::string key(72, 'k');
  auto hash = HashPassword(key);
  ASSERT_TRUE(hash);
  EXPECT_EQ(ComparePassword(*hash, key + "more"), true);
  // Far beyond the hashing library's own passphrase cap.
  EXPECT_EQ(ComparePassword(*hash, key + std::string(4096, 'z')), true);
  EXPECT_EQ(ComparePassword(*hash, std::string(71, 'k')), false);
}

TEST(ComparePassword, AcceptsOtherCostsAndVariants) {
  for (const char* prefix : {"$2a$", "$2b$", "$2y$"}) {
    for (int cost : {4, 5}) {
      char setting[CRYPT_GENSALT_OUTPUT_SIZE];
      // A null pointer with length 0 makes libxcrypt draw the salt's random bytes from the system.
      ASSERT_NE(crypt_gensalt_rn(prefix, cost, nullptr, 0, setting, sizeof setting), nullptr);
      crypt_data data{};
      std::string hash = crypt_rn("secret", setting, &data, sizeof data);
      ASSERT_EQ(hash.size(), 60u) << prefix;
      EXPECT_EQ(ComparePassword(hash, "secret"), true) << hash;
      EXPECT_EQ(ComparePassword(hash, "secreT"), false) << hash;
    }
  }
}

TEST(ComparePassword, MalformedHashIsAnErrorNotAMismatch) {
  auto good = HashPassword("pw");
  ASSERT_TRUE(good);
  std::string wrong_start = *good;
  wrong_start[0] = '#';
  std::string new_version = *good;
  new_version[1] = '3';
  std::string low_cost = *good;
  // Offset 4 holds the two cost digits; 03 and 32 lie just outside bcrypt's range of 4 to 31.
  low_cost.replace(4, 2, "03");
  std::string high_cost = *good;
  high_cost.replace(4, 2, "32");
  std::string no_cost = *good;
  no_cost.replace(4, 2, "xx");
  for (const std::string& bad : {std::string(), good->substr(0, 58), wrong_start, new_version,
                                 low_cost, high_cost, no_cost}) {
    auto r = ComparePassword(bad, "pw");
    EXPECT_FALSE(r.has_value()) << bad;
  }
}

TEST(Passwords, NulBytesAreNeverCutAway) {
  using namespace std::string_literals;
  // The hashing library stops at a NUL: what follows it must never be silently dropped.
  for (const std::string& refused : {"\0longsecret"s, "pass\0word"s, "trailing\0"s, "\0"s}) {
    auto hash = HashPassword(refused);
    ASSERT_FALSE(hash) << refused.size() << " bytes";
    EXPECT_EQ(hash.error().text(), "bcrypt: password contains a NUL byte");
  }
  auto empty = HashPassword("");
  auto pass = HashPassword("pass");
  ASSERT_TRUE(empty && pass);
  // Each offered text equals the hashed password up to its NUL, so a comparison that stopped there
  // would report a match. The hash members refer to the results above, which must outlive the
  // table.
  struct Case {
    const std::string& hash;
    std::string offered;
  } mismatches[] = {
      {*empty, "\0longsecret"s}, {*empty, "\0"s}, {*pass, "pass\0word"s}, {*pass, "pass\0"s}};
  for (const auto& c : mismatches) {
    auto r = ComparePassword(c.hash, c.offered);
    ASSERT_TRUE(r) << "a NUL in the offered password is a mismatch, not an error";
    EXPECT_FALSE(*r) << c.offered.size() << " bytes";
  }
  EXPECT_EQ(ComparePassword(*pass, "pass"), true);
}

TEST(ComparePassword, ShorterDigestIsAMismatch) {
  auto good = HashPassword("pw");
  ASSERT_TRUE(good);
  // With 59 characters the text still counts as a hash and merely fails to match, whereas the 58
  // characters in the malformed cases are an error.
  EXPECT_EQ(ComparePassword(good->substr(0, 59), "pw"), false);
}

}  // namespace
}  // namespace halvora::auth
