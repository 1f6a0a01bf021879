// Where a Redis server is: the parts of a "redis://[user:password@]host:port[/db]" URL.
#pragma once

#include <string>
#include <string_view>

#include "lib/core/error.h"

namespace halvora::redis {

struct Address {
  std::string host = "127.0.0.1";
  int port = 6379;
  std::string user;      // empty: the default user
  std::string password;  // empty: no AUTH
  int db = 0;

  // "host:port", for messages: never the password.
  std::string display() const;
};

// Parses a redis:// URL (user, password and db optional; the port defaults to 6379). The
// credentials are taken as written (no percent-decoding); the password may hold ":" and "@".
// "rediss://" (TLS) is refused like any other scheme.
core::Result<Address> parse_url(std::string_view url);

}  // namespace halvora::redis
