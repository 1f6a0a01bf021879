#include "lib/web/http_date.h"

#include <array>
#include <cstdio>

namespace halvora::web {

namespace {
constexpr std::array<const char*, 7> kDays = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::array<const char*, 7> kLongDays = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                                  "Thursday", "Friday", "Saturday"};
constexpr std::array<const char*, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Reads a fixed-layout date text field by field; any mismatch makes it fail for good.
class Scanner {
 public:
  explicit Scanner(std::string_view text) : rest_(text) {}
  bool ok() const { return ok_; }
  bool done() const { return ok_ && rest_.empty(); }

  void literal(std::string_view s) {
    if (ok_ && rest_.starts_with(s)) {
      rest_.remove_prefix(s.size());
    } else {
      ok_ = false;
    }
  }
  // One of `names`; its index.
  template <std::size_t N>
  int name(const std::array<const char*, N>& names) {
    for (std::size_t i = 0; ok_ && i < N; ++i) {
      std::string_view n = names[i];
      if (rest_.starts_with(n)) {
        rest_.remove_prefix(n.size());
        return static_cast<int>(i);
      }
    }
    ok_ = false;
    return -1;
  }
  // Exactly `digits` decimal digits (a leading blank stands for a zero when `blank_pad`).
  int number(std::size_t digits, bool blank_pad = false) {
    if (!ok_ || rest_.size() < digits) {
      ok_ = false;
      return -1;
    }
    int v = 0;
    for (std::size_t i = 0; i < digits; ++i) {
      char ch = rest_[i];
      if (blank_pad && i == 0 && ch == ' ') continue;
      if (ch < '0' || ch > '9') {
        ok_ = false;
        return -1;
      }
      v = v * 10 + (ch - '0');
    }
    rest_.remove_prefix(digits);
    return v;
  }
  // "hh:mm:ss", the time of day every form shares.
  std::array<int, 3> clock() {
    int hour = number(2);
    literal(":");
    int min = number(2);
    literal(":");
    int sec = number(2);
    return {hour, min, sec};
  }

 private:
  std::string_view rest_;
  bool ok_ = true;
};

bool leap(int year) {
  return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

// Seconds since the epoch for a UTC calendar time, or none when a field is out of range.
std::optional<std::time_t> to_time(int year, int month, int day, int hour, int min, int sec) {
  static constexpr int kMonthDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month < 0 || month > 11 || day < 1 || hour > 23 || min > 59 || sec > 60 || year < 1900) {
    return std::nullopt;
  }
  if (day > kMonthDays[month] + (month == 1 && leap(year) ? 1 : 0)) return std::nullopt;
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = min;
  tm.tm_sec = sec == 60 ? 59 : sec;  // a leap second counts as the second before
  return timegm(&tm);
}

// "Sun, 06 Nov 1994 08:49:37 GMT"
std::optional<std::time_t> parse_imf_fixdate(std::string_view text) {
  Scanner s(text);
  s.name(kDays);
  s.literal(", ");
  int day = s.number(2);
  s.literal(" ");
  int month = s.name(kMonths);
  s.literal(" ");
  int year = s.number(4);
  s.literal(" ");
  auto [hour, min, sec] = s.clock();
  s.literal(" GMT");
  if (!s.done()) return std::nullopt;
  return to_time(year, month, day, hour, min, sec);
}

// "Sunday, 06-Nov-94 08:49:37 GMT"; a two-digit year more than 50 years ahead of now lies in
// the past century.
std::optional<std::time_t> parse_rfc850(std::string_view text) {
  Scanner s(text);
  s.name(kLongDays);
  s.literal(", ");
  int day = s.number(2);
  s.literal("-");
  int month = s.name(kMonths);
  s.literal("-");
  int yy = s.number(2);
  s.literal(" ");
  auto [hour, min, sec] = s.clock();
  s.literal(" GMT");
  if (!s.done()) return std::nullopt;
  std::time_t now = std::time(nullptr);
  std::tm now_tm{};
  gmtime_r(&now, &now_tm);
  const int this_year = now_tm.tm_year + 1900;
  int year = this_year / 100 * 100 + yy;
  if (year > this_year + 50) year -= 100;
  return to_time(year, month, day, hour, min, sec);
}

// "Sun Nov  6 08:49:37 1994"
std::optional<std::time_t> parse_asctime(std::string_view text) {
  Scanner s(text);
  s.name(kDays);
  s.literal(" ");
  int month = s.name(kMonths);
  s.literal(" ");
  int day = s.number(2, true);
  s.literal(" ");
  auto [hour, min, sec] = s.clock();
  s.literal(" ");
  int year = s.number(4);
  if (!s.done()) return std::nullopt;
  return to_time(year, month, day, hour, min, sec);
}

}  // namespace

std::string format_http_date(std::time_t t) {
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[40];
  int n = std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday],
                        tm.tm_mday, kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min,
                        tm.tm_sec);
  return std::string(buf, n > 0 ? static_cast<std::size_t>(n) : 0);
}

std::optional<std::time_t> parse_http_date(std::string_view text) {
  if (auto t = parse_imf_fixdate(text)) return t;
  if (auto t = parse_rfc850(text)) return t;
  return parse_asctime(text);
}

}  // namespace halvora::web
