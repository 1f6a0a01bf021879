// The instant type used throughout, and the local-time formats of the logs.
#pragma once

#include <chrono>
#include <functional>
#include <string>

namespace halvora::core {

// A point in time with nanosecond precision. A default-constructed Instant means "unset".
using Instant = std::chrono::time_point<std::chrono::system_clock, std::chrono::nanoseconds>;

inline Instant now() {
  return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
}

// A source of the current time, replaceable in tests; core::now is the real one.
using Clock = std::function<Instant()>;

// Offset of the server's local zone from UTC at `t`, in seconds (east positive).
long local_utc_offset_seconds(Instant t);

// An instant together with the zone offset it is written or shown in (east positive), as the
// database stores created_at and templates print times.
struct ZonedTime {
  Instant at;
  int offset_seconds = 0;
  friend bool operator==(const ZonedTime&, const ZonedTime&) = default;
};

// `at` with the offset of the server's local zone at that instant.
ZonedTime in_local_zone(Instant at);

// The wall-clock fields of a zoned time, in its own offset.
struct CivilTime {
  int year = 0;
  unsigned month = 0, day = 0;
  int hour = 0, minute = 0, second = 0;
  long long nanos = 0;
};
CivilTime civil_time(const ZonedTime& t);

// "YYYY/MM/DD HH:MM:SS" in the server's local zone: the prefix of every log line.
std::string log_timestamp(Instant t);

}  // namespace halvora::core
