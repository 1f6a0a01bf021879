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

// Offsets are kept per thread and UTC hour: every lookup around a transition, in the order a
// server meets them, must still give the zone's offset at that very second, also in a zone whose
// transitions fall on the half hour and after the TZ setting changes.
TEST(TimeTest, LocalOffsetIsExactAcrossTransitionsAndZoneChanges) {
  using std::chrono::seconds;
  const auto at = [](int y, unsigned mo, unsigned d, int h, int mi, int s) {
    using namespace std::chrono;
    return Instant{sys_days(year_month_day{year(y), month(mo), day(d)}).time_since_epoch() +
                   hours(h) + minutes(mi) + seconds(s)};
  };
  struct Case {
    const char* tz;
    Instant t;
    long offset;
  };
  const Case cases[] = {
      // Rome: summer time starts 2026-03-29 01:00 UTC and ends 2026-10-25 01:00 UTC.
      {"Europe/Rome", at(2026, 3, 29, 0, 30, 0), 3600},
      {"Europe/Rome", at(2026, 3, 29, 0, 59, 59), 3600},
      {"Europe/Rome", at(2026, 3, 29, 1, 0, 0), 7200},
      {"Europe/Rome", at(2026, 3, 29, 0, 59, 59), 3600},
      {"Europe/Rome", at(2026, 10, 25, 0, 59, 59), 7200},
      {"Europe/Rome", at(2026, 10, 25, 1, 0, 0), 3600},
      {"Europe/Rome", at(2026, 10, 25, 1, 59, 59), 3600},
      // Lord Howe Island moves by half an hour, at 15:30 UTC into summer time.
      {"Australia/Lord_Howe", at(2026, 10, 3, 15, 0, 0), 37800},
      {"Australia/Lord_Howe", at(2026, 10, 3, 15, 29, 59), 37800},
      {"Australia/Lord_Howe", at(2026, 10, 3, 15, 30, 0), 39600},
      {"Australia/Lord_Howe", at(2026, 10, 3, 15, 0, 0), 37800},
      {"Australia/Lord_Howe", at(2026, 4, 4, 14, 59, 59), 39600},
      {"Australia/Lord_Howe", at(2026, 4, 4, 15, 0, 0), 37800},
      // The same hour under another setting, a POSIX rule and a fixed offset.
      {"UTC", at(2026, 10, 3, 15, 0, 0), 0},
      {"EST5EDT,M3.2.0,M11.1.0", at(2026, 3, 8, 6, 59, 59), -18000},
      {"EST5EDT,M3.2.0,M11.1.0", at(2026, 3, 8, 7, 0, 0), -14400},
      {"<+0530>-5:30", at(2026, 3, 8, 7, 0, 0), 19800},
      // Before the epoch.
      {"Europe/Rome", at(1969, 1, 15, 12, 0, 0) + std::chrono::milliseconds(500), 3600},
  };
  for (const auto& c : cases) {
    setenv("TZ", c.tz, 1);
    tzset();
    EXPECT_EQ(local_utc_offset_seconds(c.t), c.offset)
        << c.tz << " at " << c.t.time_since_epoch().count();
    EXPECT_EQ(in_local_zone(c.t).offset_seconds, c.offset) << c.tz;
  }
  // The log's wall clock follows the offset of its own second.
  setenv("TZ", "Europe/Rome", 1);
  tzset();
  EXPECT_EQ(log_timestamp(at(2026, 3, 29, 0, 59, 59)), "2026/03/29 01:59:59");
  EXPECT_EQ(log_timestamp(at(2026, 3, 29, 1, 0, 0)), "2026/03/29 03:00:00");
  unsetenv("TZ");
  tzset();
}

}  // namespace
}  // namespace halvora::core
