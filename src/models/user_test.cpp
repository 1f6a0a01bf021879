/*
 * Pins the exact JSON text of the preferences, including key order.
 */
#include "src/models/user.h"

#include <gtest/gtest.h>

namespace halvora::models {
namespace {

TEST(UserProperties, JsonKeysAndEscaping) {
  EXPECT_EQ(to_json(UserProperties{"u-1", "it", true}),
            R"({"user_id":"u-1","lang":"it","dark":true})");
  // Default preferences still write all three keys.
  EXPECT_EQ(to_json(UserProperties{}), R"({"user_id":"","lang":"","dark":false})");
  // A quote, a backslash and a newline must each come out escaped.
  EXPECT_EQ(to_json(UserProperties{"a\"b\\c\n", "", false}),
            R"({"user_id":"a\"b\\c\n","lang":"","dark":false})");
}

}  // namespace
}  // namespace halvora::models
