/*
 * Checks the log prefix and the zone offset of one fixed instant under two zones, switched through
 * the TZ variable of the whole process.
 */
#include "lib/core/time.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <regex>

namespace halvora::core {
namespace {

TEST(TimeTest, LogTimestampIsLocalWallClock) {
  setenv("TZ", "UTC", 1);
  tzset();
  // The 999 ms must be cut off, not rounded up: the expected second stays 20.
  Instant t{std::chrono::seconds(1700000000) + std::chrono::milliseconds(999)};
  EXPECT_EQ(log_timestamp(t), "2023/11/14 22:13:20");
  EXPECT_EQ(local_utc_offset_seconds(t), 0);
  setenv("TZ", "Europe/Rome", 1);
  tzset();
  EXPECT_EQ(log_timestamp(t), "2023/11/14 23:13:20");
  EXPECT_EQ(local_utc_offset_seconds(t), 3600);
  unsetenv("TZ");
  tzset();
  EXPECT_TRUE(
      std::regex_match(log_timestamp(now()), std::regex(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d)")));
}

}  // namespace
}  // namespace halvora::core
