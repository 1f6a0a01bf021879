#include "lib/core/time.h"

#include <fmt/format.h>

#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <string>

namespace halvora::core {
namespace {

std::time_t floor_seconds(Instant t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(
      std::chrono::time_point_cast<std::chrono::system_clock::duration>(t));
  // Instants before the epoch round toward the earlier second.
  if (t.time_since_epoch().count() < 0 &&
      t.time_since_epoch() % std::chrono::seconds(1) != std::chrono::nanoseconds(0)) {
    --secs;
  }
  return secs;
}

long zone_offset(std::time_t secs) {
  std::tm tm{};
  localtime_r(&secs, &tm);
  return tm.tm_gmtoff;
}

// glibc's localtime_r takes a process-wide lock on every call, which every request thread
// formatting times then queues on. A zone's offset changes only at its transitions, never
// twice within one hour, so each thread keeps the offset of the last UTC hour it looked up when
// the hour's first and last seconds agree (no transition inside it); an hour that holds one is
// never kept. The TZ setting it was read under is part of the key.
struct HourOffset {
  std::int64_t hour = std::numeric_limits<std::int64_t>::min();
  long offset = 0;
  bool tz_set = false;
  std::string tz;

  bool holds(std::int64_t h, const char* tz_now) const {
    return h == hour && (tz_now != nullptr) == tz_set && (tz_now == nullptr || tz == tz_now);
  }
};

thread_local HourOffset last_hour;

}  // namespace

long local_utc_offset_seconds(Instant t) {
  const std::time_t secs = floor_seconds(t);
  const std::int64_t hour =
      secs >= 0 ? secs / 3600 : -((-static_cast<std::int64_t>(secs) + 3599) / 3600);
  const char* tz = std::getenv("TZ");
  if (last_hour.holds(hour, tz)) return last_hour.offset;
  const auto start = static_cast<std::time_t>(hour * 3600);
  const long first = zone_offset(start);
  if (zone_offset(start + 3599) != first) return zone_offset(secs);
  last_hour.hour = hour;
  last_hour.offset = first;
  last_hour.tz_set = tz != nullptr;
  last_hour.tz = tz != nullptr ? tz : "";
  return first;
}

ZonedTime in_local_zone(Instant at) {
  return ZonedTime{at, static_cast<int>(local_utc_offset_seconds(at))};
}

CivilTime civil_time(const ZonedTime& t) {
  using namespace std::chrono;
  // Shifting by the offset lets the UTC calendar arithmetic below yield local fields.
  auto local = t.at + seconds(t.offset_seconds);
  // Rounding down keeps the time of day from going negative before 1970.
  auto day = floor<days>(local);
  year_month_day ymd{sys_days(day)};
  hh_mm_ss hms{local - day};
  return CivilTime{static_cast<int>(ymd.year()),
                   static_cast<unsigned>(ymd.month()),
                   static_cast<unsigned>(ymd.day()),
                   static_cast<int>(hms.hours().count()),
                   static_cast<int>(hms.minutes().count()),
                   static_cast<int>(hms.seconds().count()),
                   static_cast<long long>(hms.subseconds().count())};
}

std::string log_timestamp(Instant t) {
  const CivilTime c = civil_time(in_local_zone(t));
  return fmt::format("{:04d}/{:02d}/{:02d} {:02d}:{:02d}:{:02d}", c.year, c.month, c.day, c.hour,
                     c.minute, c.second);
}

}  // namespace halvora::core
