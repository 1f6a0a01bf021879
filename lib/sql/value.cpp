/*
 * Converts instants to the text stored on SQLite and back. Writing splits the zoned time into
 * civil fields and appends the offset; reading moves one position through the text with two small
 * helpers, each of which advances only on success, and subtracts the offset at the end. The reader
 * accepts more forms than the writer produces, but it must use up the whole text. A failure at any
 * point gives the zero instant, so callers cannot tell unreadable text from the epoch itself.
 */
#include "lib/sql/value.h"

#include <fmt/format.h>

#include <charconv>
#include <chrono>
#include <cstdlib>

namespace halvora::sql {
namespace {

using namespace std::chrono;

// Reads exactly `n` decimal digits at `pos`.
bool digits(std::string_view s, std::size_t& pos, std::size_t n, int& out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (std::size_t i = 0; i < n; ++i) {
    char c = s[pos + i];
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  // Reached only when all the digits were read, so a failure leaves both `out` and `pos` as they
  // were.
  out = v;
  pos += n;
  return true;
}

bool expect(std::string_view s, std::size_t& pos, char c) {
  if (pos >= s.size() || s[pos] != c) return false;
  ++pos;
  return true;
}

}  // namespace

Time local_time(core::Instant at) {
  return core::in_local_zone(at);
}

std::string format_sqlite_time(const Time& t) {
  core::CivilTime c = core::civil_time(t);
  std::string out = fmt::format("{:04d}-{:02d}-{:02d} {:02d}:{:02d}:{:02d}", c.year, c.month, c.day,
                                c.hour, c.minute, c.second);
  if (c.nanos != 0) {
    // Padding to nine digits keeps the place value: 1000 ns becomes "000001000" and, once trimmed,
    // "000001".
    std::string frac = fmt::format("{:09d}", c.nanos);
    frac.erase(frac.find_last_not_of('0') + 1);
    out.append(".").append(frac);
  }
  int off = t.offset_seconds;
  char sign = off < 0 ? '-' : '+';
  // The sign is taken first, so that the division works on a positive number. An offset of -34200
  // seconds gives 34200 / 3600 = 9 and 570 % 60 = 30, written "-09:30".
  off = std::abs(off);
  out += fmt::format("{}{:02d}:{:02d}", sign, off / 3600, (off / 60) % 60);
  return out;
}

core::Instant parse_time_text(std::string_view s) {
  std::size_t pos = 0;
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, sec = 0;
  long long nanos = 0;
  int offset = 0;
  if (!digits(s, pos, 4, y) || !expect(s, pos, '-') || !digits(s, pos, 2, mo) ||
      !expect(s, pos, '-') || !digits(s, pos, 2, d)) {
    return core::Instant{};
  }
  // After a bare date the time part is skipped altogether, and the hour, minute and second stay
  // zero, meaning midnight UTC.
  if (pos < s.size() && (s[pos] == ' ' || s[pos] == 'T')) {
    ++pos;
    if (!digits(s, pos, 2, h) || !expect(s, pos, ':') || !digits(s, pos, 2, mi)) {
      return core::Instant{};
    }
    if (pos < s.size() && s[pos] == ':') {
      ++pos;
      if (!digits(s, pos, 2, sec)) return core::Instant{};
      if (pos < s.size() && s[pos] == '.') {
        ++pos;
        std::size_t start = pos;
        // The worth of the first fraction digit in nanoseconds. For ".25" the loop adds 2 *
        // 100000000 and 5 * 10000000, which is 250 ms.
        long long scale = 100'000'000;
        while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
          // After nine digits the scale has reached 0; further digits are read over and dropped.
          if (scale > 0) nanos += (s[pos] - '0') * scale;
          scale /= 10;
          ++pos;
        }
        // A dot with no digit after it is an error.
        if (pos == start) return core::Instant{};
      }
    }
    if (pos < s.size() && s[pos] == 'Z') {
      ++pos;
    } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
      int sign = s[pos] == '-' ? -1 : 1;
      ++pos;
      int oh = 0, om = 0;
      if (!digits(s, pos, 2, oh)) return core::Instant{};
      // The colon and the minutes are both optional, so "+02:00", "+0200" and "+02" read alike.
      if (pos < s.size() && s[pos] == ':') ++pos;
      if (pos < s.size() && !digits(s, pos, 2, om)) return core::Instant{};
      offset = sign * (oh * 3600 + om * 60);
    }
  } else if (pos < s.size() && s[pos] == 'Z') {
    ++pos;
  }
  // Anything left over, such as a word after the time, makes the whole text unreadable.
  if (pos != s.size()) return core::Instant{};
  year_month_day ymd{year(y), month(static_cast<unsigned>(mo)), day(static_cast<unsigned>(d))};
  // ok() knows the length of each month, so February 30 is refused. Second 60 is let through for
  // leap seconds and lands on the first second of the next minute.
  if (!ymd.ok() || h > 23 || mi > 59 || sec > 60) return core::Instant{};
  // The fields are local to the written zone, so the offset is subtracted: 02:51:57+02:00 is
  // 00:51:57 UTC.
  return core::Instant{sys_days(ymd).time_since_epoch()} + hours(h) + minutes(mi) + seconds(sec) +
         nanoseconds(nanos) - seconds(offset);
}

}  // namespace halvora::sql
