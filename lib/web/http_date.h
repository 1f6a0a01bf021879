// HTTP dates ("Sun, 06 Nov 1994 08:49:37 GMT") for Date, Last-Modified and If-Modified-Since.
#pragma once

#include <ctime>
#include <optional>
#include <string>
#include <string_view>

namespace halvora::web {

std::string format_http_date(std::time_t t);

// Seconds since the epoch for a date in one of the three HTTP forms (IMF-fixdate, RFC 850,
// asctime), or none when `text` is none of them or names no real time.
std::optional<std::time_t> parse_http_date(std::string_view text);

}  // namespace halvora::web
