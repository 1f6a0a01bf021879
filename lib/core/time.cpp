/*
 * Turns instants into local wall-clock fields, zone offsets and log prefixes. The server's zone
 * enters only through local_tm; civil_time works from the offset stored in its argument and so
 * does not depend on the server's zone.
 */
#include "lib/core/time.h"

#include <fmt/format.h>

#include <ctime>

namespace halvora::core {
namespace {

std::tm local_tm(Instant t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(
      std::chrono::time_point_cast<std::chrono::system_clock::duration>(t));
  // Instants before the epoch round toward the earlier second.
  if (t.time_since_epoch().count() < 0 &&
      t.time_since_epoch() % std::chrono::seconds(1) != std::chrono::nanoseconds(0)) {
    // At -1.5 s the conversion truncates to -1, and this step gives -2, the second that contains
    // the instant. A whole -1 s is left alone.
    --secs;
  }
  std::tm tm{};
  localtime_r(&secs, &tm);
  return tm;
}

}  // namespace

long local_utc_offset_seconds(Instant t) {
  return local_tm(t).tm_gmtoff;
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
  std::tm tm = local_tm(t);
  return fmt::format("{:04d}/{:02d}/{:02d} {:02d}:{:02d}:{:02d}", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

}  // namespace halvora::core
