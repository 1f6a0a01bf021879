// Values bound to statement placeholders and cells read back from result rows. Both are
// backend-neutral: each driver converts them to and from its own wire forms.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "lib/core/time.h"

namespace halvora::sql {

// An instant together with the zone offset it is written in (SQLite keeps the offset in the
// stored text; PostgreSQL stores the absolute instant).
using Time = core::ZonedTime;

// `at` in the server's local zone (created_at / updated_at).
Time local_time(core::Instant at);
// `at` in UTC (expires_at and every comparison with it).
inline Time utc_time(core::Instant at) {
  return Time{at, 0};
}

struct Null {};

// A bound parameter: NULL, integer, boolean, text or instant.
class Value {
 public:
  using Storage = std::variant<Null, std::int64_t, bool, std::string, Time>;

  Value() = default;
  Value(Null) {}
  Value(std::int64_t v) : v_(v) {}
  Value(int v) : v_(static_cast<std::int64_t>(v)) {}
  Value(bool v) : v_(v) {}
  Value(std::string v) : v_(std::move(v)) {}
  Value(std::string_view v) : v_(std::string(v)) {}
  Value(const char* v) : v_(std::string(v)) {}
  Value(Time v) : v_(v) {}

  // A value that the SQL log must never show (a password hash): bound like any other, written
  // in the log as a fixed marker.
  static Value secret(std::string v) {
    Value out(std::move(v));
    out.secret_ = true;
    return out;
  }

  const Storage& storage() const { return v_; }
  bool is_secret() const { return secret_; }

 private:
  Storage v_;
  bool secret_ = false;
};

// One cell of a result row, already decoded from the backend's wire form.
struct Cell {
  enum class Kind { kNull, kInteger, kReal, kBoolean, kText, kTime };
  Kind kind = Kind::kNull;
  std::int64_t i = 0;
  double d = 0;
  bool b = false;
  std::string s;
  core::Instant t{};
};

// The stored text form of an instant on SQLite: "2006-01-02 15:04:05.999999999-07:00" with the
// fraction omitted when zero and written without trailing zeros.
std::string format_sqlite_time(const Time& t);

// Reads an instant from its stored text: the form above, also with "T" instead of the space,
// without zone (UTC), without fraction, without seconds, as a date alone, or with a trailing
// "Z". Unreadable text gives the zero instant.
core::Instant parse_time_text(std::string_view text);

}  // namespace halvora::sql
