#include "lib/redis/url.h"

#include <charconv>


namespace halvora::redis {

namespace {

constexpr std::string_view kScheme = "redis://";

bool parse_int(std::string_view text, int min, int max, int& out) {
  if (text.empty()) return false;
  int value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Refuses trailing text such as "63x"; `out` is written only on success.
  if (ec != std::errc() || end != text.data() + text.size()) return false;
  if (value < min || value > max) return false;
  out = value;
  return true;
}

}  // namespace

std::string Address::display() const {
  // Brackets keep the colons of an IPv6 host apart from the port, as in "[::1]:6379".
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + std::to_string(port);
  return host + ":" + std::to_string(port);
}

core::Result<Address> parse_url(std::string_view url) {
  if (!url.starts_with(kScheme)) return core::fail("not a redis:// URL");
  std::string_view rest = url.substr(kScheme.size());
  Address a;
  std::string_view path;
  if (auto slash = rest.find('/'); slash != std::string_view::npos) {
    path = rest.substr(slash + 1);
    rest = rest.substr(0, slash);
  }
  // Cuts at the last "@" and then at the first ":", so a password may hold both: "u:p@q:r@h" gives
  // the password "p@q:r" and the host "h".
  if (auto at = rest.rfind('@'); at != std::string_view::npos) {
    std::string_view credentials = rest.substr(0, at);
    rest = rest.substr(at + 1);
    std::string_view user = credentials, password;
    if (auto colon = credentials.find(':'); colon != std::string_view::npos) {
      user = credentials.substr(0, colon);
      password = credentials.substr(colon + 1);
    }
    a.user = std::string(user);
    a.password = std::string(password);
  }
  std::string_view port;
  if (rest.starts_with('[')) {  // [IPv6]:port
    auto close = rest.find(']');
    if (close == std::string_view::npos) return core::fail("unclosed [ in the host");
    a.host = std::string(rest.substr(1, close - 1));
    rest = rest.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return core::fail("text after the host");
      port = rest.substr(1);
    }
  } else if (auto colon = rest.rfind(':'); colon != std::string_view::npos) {
    a.host = std::string(rest.substr(0, colon));
    port = rest.substr(colon + 1);
  } else {
    a.host = std::string(rest);
  }
  if (a.host.empty()) return core::fail("no host");
  // An empty port, as in "h" or "h:", is accepted and leaves a.port alone.
  if (!port.empty() && !parse_int(port, 1, 65535, a.port)) return core::fail("bad port");
  if (!path.empty() && !parse_int(path, 0, 1 << 20, a.db)) return core::fail("bad db number");
  return a;
}

}  // namespace halvora::redis
