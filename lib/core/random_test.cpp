/*
 * Checks the shape and distinctness of generated UUIDs, and which texts the recogniser refuses.
 */
#include "lib/core/random.h"

#include <gtest/gtest.h>

#include <set>

namespace halvora::core {
namespace {

TEST(UuidTest, VersionFourLowerCaseForm) {
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) {
    std::string id = uuid_v4();
    ASSERT_TRUE(is_uuid_text(id)) << id;
    // The high digit of byte 6 follows 12 digits and 2 hyphens, hence index 14.
    EXPECT_EQ(id[14], '4') << id;
    // Byte 8 starts at index 19; its fixed top bits 10 leave only 8, 9, a or b.
    EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 1000u);
}

TEST(UuidTest, RecognisesOnlyCanonicalText) {
  EXPECT_TRUE(is_uuid_text("123e4567-e89b-42d3-a456-426614174000"));
  EXPECT_FALSE(is_uuid_text("123E4567-E89B-42D3-A456-426614174000"));
  EXPECT_FALSE(is_uuid_text("123e4567e89b42d3a456426614174000"));
  EXPECT_FALSE(is_uuid_text("123e4567-e89b-42d3-a456-42661417400g"));
  EXPECT_FALSE(is_uuid_text(""));
}

}  // namespace
}  // namespace halvora::core
