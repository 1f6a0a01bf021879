/*
 * Turns statement text with "?" placeholders into two other texts: one with numbered placeholders,
 * and one for the log with the bound values written in. Both walk the statement once through
 * for_each_placeholder, copy the stretch between two placeholders unchanged and put their own text
 * where the "?" stood. The log form takes each value through render_value, which picks a form by
 * the value's type and the backend and masks secrets before it looks at the content. A separate
 * check reads the first word of a statement to tell whether it changes rows. Nothing is kept
 * between calls.
 */
#include "lib/sql/statement.h"

#include <fmt/format.h>

#include "lib/core/text.h"

namespace halvora::sql {
namespace {

// "2006-01-02 15:04:05.999" in the value's own zone.
std::string log_time(const Time& t) {
  std::string full = format_sqlite_time(t);
  // full = "YYYY-MM-DD HH:MM:SS[.fffffffff]+HH:MM"; keep at most three fraction digits.
  std::string out = full.substr(0, 19);
  // Without a fraction the text is 19 characters plus a 6 character offset, 25 in all, so only a
  // longer one can have digits after the dot.
  if (full.size() > 25 && full[19] == '.') {
    // The 6 is the offset and the 20 the seconds and dot: a 35 character text with ".123456789"
    // has 35 - 26 = 9 digits, of which "123" stays. The cut truncates and does not round.
    std::string frac = full.substr(20, full.size() - 6 - 20).substr(0, 3);
    // Cutting can expose new zeros. A fraction of "000001" is cut to "000", where find_last_not_of
    // gives npos; npos + 1 wraps to 0, everything is erased and no dot is written.
    frac.erase(frac.find_last_not_of('0') + 1);
    if (!frac.empty()) out.append(".").append(frac);
  }
  return out;
}

std::string render_value(Dialect dialect, const Value& v) {
  // Comes before the visit, so that neither the type nor the content of a secret reaches the log,
  // not even that it is empty.
  if (v.is_secret()) return std::string(kSecretMarker);
  // This also decides which character quoted doubles: O'Brien stays as it is between double quotes
  // and becomes O''Brien between single ones.
  const char quote = dialect == Dialect::kSqlite ? '"' : '\'';
  return std::visit(
      [&](const auto& x) -> std::string {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, Null>) {
          return "NULL";
        } else if constexpr (std::is_same_v<T, std::int64_t>) {
          return std::to_string(x);
        } else if constexpr (std::is_same_v<T, bool>) {
          return x ? "true" : "false";
        } else if constexpr (std::is_same_v<T, std::string>) {
          return quoted(core::escape_controls(x), quote);  // only the log shows this form
        } else {
          return quoted(log_time(x), quote);
        }
      },
      v.storage());
}

}  // namespace

std::string quoted(std::string_view text, char quote) {
  std::string out(1, quote);
  for (char c : text) {
    if (c == quote) out.push_back(quote);
    out.push_back(c);
  }
  out.push_back(quote);
  return out;
}

std::string numbered_placeholders(std::string_view sql) {
  std::string out;
  // Going from "?" to "$1" adds one character, so eight single-digit placeholders fit without the
  // string growing again.
  out.reserve(sql.size() + 8);
  std::size_t last = 0;
  int n = 0;
  // Positions arrive in ascending order, which lets `last` mark the end of what is already copied.
  // "a = ? AND b = ?" gives "a = $1 AND b = $2".
  for_each_placeholder(sql, [&](std::size_t pos) {
    out.append(sql.substr(last, pos - last));
    out.append(fmt::format("${}", ++n));
    last = pos + 1;
  });
  out.append(sql.substr(last));
  return out;
}

std::string render_for_log(Dialect dialect, std::string_view sql, const Params& params) {
  std::string out;
  out.reserve(sql.size() + 16 * params.size());
  std::size_t last = 0;
  std::size_t n = 0;
  for_each_placeholder(sql, [&](std::size_t pos) {
    out.append(sql.substr(last, pos - last));
    // A placeholder with no value left stays a "?", so a statement bound with too few values can
    // still be logged. Surplus values do not appear.
    out.append(n < params.size() ? render_value(dialect, params[n]) : "?");
    ++n;
    last = pos + 1;
  });
  out.append(sql.substr(last));
  return out;
}

// Only the first run of letters counts, after outer white space is dropped and case is folded: "
// update t set a = 1" gives "update". An empty statement gives an empty word and so false.
bool is_row_changing(std::string_view sql) {
  std::string_view s = core::trim_space(sql);
  std::size_t end = 0;
  while (end < s.size() && std::isalpha(static_cast<unsigned char>(s[end]))) ++end;
  std::string word = core::ascii_lower(s.substr(0, end));
  return word == "insert" || word == "update" || word == "delete" || word == "replace";
}

}  // namespace halvora::sql
