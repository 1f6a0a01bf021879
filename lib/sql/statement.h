// Internal: statement text helpers shared by the drivers and the log.
#pragma once

#include <string>
#include <string_view>

#include "lib/sql/database.h"

namespace halvora::sql {

// Calls `fn(pos)` for each "?" placeholder outside quoted literals and identifiers.
template <typename Fn>
void for_each_placeholder(std::string_view sql, Fn&& fn) {
  char quote = 0;
  for (std::size_t i = 0; i < sql.size(); ++i) {
    char c = sql[i];
    if (quote != 0) {
      if (c == quote) quote = 0;
    } else if (c == '\'' || c == '"') {
      quote = c;
    } else if (c == '?') {
      fn(i);
    }
  }
}

// `text` between two `quote` characters, each `quote` inside doubled: the SQL form of string
// literals ('...') and identifiers ("...").
std::string quoted(std::string_view text, char quote);

// "?" placeholders numbered as PostgreSQL's "$1", "$2", ...
std::string numbered_placeholders(std::string_view sql);

// What the log shows in place of a secret value (Value::secret).
inline constexpr std::string_view kSecretMarker = "[REDACTED]";

// The statement as the log shows it: bound values written in place of the placeholders
// (texts quoted the way the backend quotes them with control characters as "\xNN", instants
// with milliseconds, secret values as kSecretMarker).
std::string render_for_log(Dialect dialect, std::string_view sql, const Params& params);

// True for INSERT / UPDATE / DELETE / REPLACE, whose changed-row count is meaningful.
bool is_row_changing(std::string_view sql);

}  // namespace halvora::sql
