// Internal: the PostgreSQL data-source text as libpq gets it. The parameters that the DSN
// sets (key=value or URI form) go to libpq as they are, with a connect timeout added when
// neither the DSN nor PGCONNECT_TIMEOUT sets one, so that a server that accepts the TCP
// connection and never answers cannot hold start-up for ever. Messages about the DSN never
// show its password.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/core/error.h"

namespace halvora::sql {

inline constexpr std::chrono::seconds kDefaultConnectTimeout{10};

// What a masked password reads as.
inline constexpr std::string_view kMaskedPassword = "xxxxx";

// libpq's message without the line break and blanks it ends with.
std::string trim_newline(std::string s);

using ConnectParams = std::vector<std::pair<std::string, std::string>>;

// The parameters for PQconnectdbParams. A DSN that libpq cannot parse gives libpq's own
// message, masked.
core::Result<ConnectParams> postgres_connect_params(std::string_view dsn);

// `message` (from libpq, about `dsn`) with every quoted piece of the DSN that holds its
// password shown with the password masked. `malformed`: libpq could not parse the DSN, so
// everything after a "password" keyword counts as secret.
std::string mask_dsn_password(std::string_view dsn, std::string_view message, bool malformed);

}  // namespace halvora::sql
