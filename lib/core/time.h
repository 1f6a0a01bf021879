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

// "YYYY/MM/DD HH:MM:SS" in the server's local zone: the prefix of every log line.
std::string log_timestamp(Instant t);

}  // namespace halvora::core
