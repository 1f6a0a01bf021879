/*
 * Checks the stored time text in both directions around one fixed instant. The first test writes
 * each text and reads it back, the next two feed the reader with forms the writer never produces
 * and with broken ones, and the last checks that comparing texts gives the same order as comparing
 * instants. Everything is computed from constants, so the local zone has no influence.
 */
#include "lib/sql/value.h"

#include <gtest/gtest.h>

namespace halvora::sql {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;

// 2026-12-20 02:51:57 UTC.
const core::Instant kBase = core::Instant{} + seconds(1797735117);

TEST(SqliteTimeText, WritesOffsetAndTrimmedFraction) {
  struct Case {
    Time time;
    const char* text;
  };
  const Case cases[] = {
      {Time{kBase, 0}, "2026-12-20 02:51:57+00:00"},
      {Time{kBase + 500ms, 0}, "2026-12-20 02:51:57.5+00:00"},
      {Time{kBase + 123456789ns, 0}, "2026-12-20 02:51:57.123456789+00:00"},
      {Time{kBase + 1000ns, 0}, "2026-12-20 02:51:57.000001+00:00"},
      {Time{kBase, 3600}, "2026-12-20 03:51:57+01:00"},
      {Time{kBase, -(9 * 3600 + 30 * 60)}, "2026-12-19 17:21:57-09:30"},
      {Time{core::Instant{} - 1500ms, 0}, "1969-12-31 23:59:58.5+00:00"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format_sqlite_time(c.time), c.text);
    // The round trip compares instants only; the reader does not give the offset back.
    EXPECT_EQ(parse_time_text(c.text), c.time.at) << c.text;
  }
}

TEST(SqliteTimeText, ReadsEveryAcceptedForm) {
  struct Case {
    const char* text;
    core::Instant want;
  };
  // Midnight UTC, the instant meant by a date alone.
  const core::Instant day = core::Instant{} + sys_days(2026y / 12 / 20).time_since_epoch();
  const Case cases[] = {
      {"2026-12-20 02:51:57.25+02:00", kBase + 250ms - 2h},
      {"2026-12-20T02:51:57.25+02:00", kBase + 250ms - 2h},
      {"2026-12-20 02:51:57.25", kBase + 250ms},
      {"2026-12-20T02:51:57", kBase},
      {"2026-12-20 02:51:57", kBase},
      {"2026-12-20 02:51", kBase - 57s},
      {"2026-12-20T02:51", kBase - 57s},
      {"2026-12-20", day},
      {"2026-12-20 02:51:57Z", kBase},
      {"2026-12-20T02:51:57.5Z", kBase + 500ms},
      {"2026-12-20 02:51:57-0130", kBase + 90min},
  };
  // An offset ahead of UTC makes the instant earlier and one behind makes it later: "+02:00" is
  // wanted as minus two hours and "-0130" as plus 90 minutes.
  for (const auto& c : cases) EXPECT_EQ(parse_time_text(c.text), c.want) << c.text;
}

TEST(SqliteTimeText, UnreadableIsTheZeroInstant) {
  // The texts fail at different steps: no year digits, a month or day that does not exist, an hour
  // of one digit, a sign with no offset, leftover text, and a plain number whose first four digits
  // pass as a year before the missing dash stops it.
  for (const char* bad : {"", "yesterday", "2026-13-01", "2026-02-30 10:00:00", "2026-12-20 2:51",
                          "2026-12-20 02:51:57+", "2026-12-20 02:51:57 extra", "1797735117"}) {
    EXPECT_EQ(parse_time_text(bad), core::Instant{}) << bad;
  }
}

// This holds because "+" sorts before "." and before the digits: "57+00:00" comes before
// "57.000000001+00:00", although the fraction is left out when zero. It needs the same offset on
// both sides, hence utc_time.
TEST(SqliteTimeText, UtcTextsOrderLikeTheirInstants) {
  // expires_at > ? compares these texts on SQLite.
  const core::Instant times[] = {kBase, kBase + 1ns, kBase + 250ms, kBase + 500ms, kBase + 1s};
  // Comparing neighbours is enough, since the list is in ascending order.
  for (std::size_t i = 0; i + 1 < std::size(times); ++i) {
    EXPECT_LT(format_sqlite_time(utc_time(times[i])), format_sqlite_time(utc_time(times[i + 1])));
  }
}

}  // namespace
}  // namespace halvora::sql
