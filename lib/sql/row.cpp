/*
 * Turns a cell into the type the caller asks for by switching on the kind stored in the cell.
 * Accessors fetch through cell(), so an index past the last column throws std::out_of_range. A
 * kind with no conversion yields an empty or zero result, not an error.
 */
#include "lib/sql/row.h"

#include <charconv>

namespace halvora::sql {

using Kind = Cell::Kind;

bool Row::is_null(std::size_t i) const {
  return cell(i).kind == Kind::kNull;
}

std::string Row::text(std::size_t i) const {
  const Cell& c = cell(i);
  switch (c.kind) {
    case Kind::kText:
      return c.s;
    case Kind::kInteger:
      return std::to_string(c.i);
    case Kind::kBoolean:
      return c.b ? "true" : "false";
    case Kind::kReal:
      return std::to_string(c.d);
    case Kind::kTime:
      return format_sqlite_time(utc_time(c.t));
    case Kind::kNull:
      break;
  }
  return {};
}

bool Row::boolean(std::size_t i) const {
  const Cell& c = cell(i);
  switch (c.kind) {
    case Kind::kBoolean:
      return c.b;
    case Kind::kInteger:
      return c.i != 0;
    case Kind::kReal:
      return c.d != 0;
    case Kind::kText:
      // The match is exact: "True" or "yes" reads as false.
      return c.s == "1" || c.s == "t" || c.s == "true" || c.s == "TRUE";
    default:
      return false;
  }
}

std::int64_t Row::integer(std::size_t i) const {
  const Cell& c = cell(i);
  switch (c.kind) {
    case Kind::kInteger:
      return c.i;
    case Kind::kBoolean:
      return c.b ? 1 : 0;
    case Kind::kReal:
      return static_cast<std::int64_t>(c.d);
    case Kind::kText: {
      std::int64_t v = 0;
      // from_chars stops at the first non-digit and leaves v alone on failure: "12ab" gives 12,
      // while "abc", " 7" and an out-of-range number give 0.
      std::from_chars(c.s.data(), c.s.data() + c.s.size(), v);
      return v;
    }
    default:
      return 0;
  }
}

core::Instant Row::instant(std::size_t i) const {
  const Cell& c = cell(i);
  if (c.kind == Kind::kTime) return c.t;
  if (c.kind == Kind::kText) return parse_time_text(c.s);
  return core::Instant{};
}

}  // namespace halvora::sql
