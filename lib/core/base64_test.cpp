/*
 * Compares base64_encode with fixed pairs, covering both padding lengths and none.
 */
#include "lib/core/base64.h"

#include <gtest/gtest.h>

namespace halvora::core {
namespace {

TEST(Base64, EncodesTheStandardVectorsWithPadding) {
  // The last input gives its length, since a string_view of the bare literal would end at the
  // leading NUL.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {std::string_view("\0\xfb\xff", 3), "APv/"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(base64_encode(in), want) << in;
}

}  // namespace
}  // namespace halvora::core
