#include "lib/sql/row.h"

#include <charconv>

namespace halvora::sql {

using Kind = Cell::Kind;

bool Row::is_null(std::size_t i) const {
  return cell(i).kind == Kind::null;
}

std::string Row::text(std::size_t i) const {
  const Cell& c = cell(i);
  switch (c.kind) {
    case Kind::text:
      return c.s;
    case Kind::integer:
      return std::to_string(c.i);
    case Kind::boolean:
      return c.b ? "true" : "false";
    case Kind::real:
      return std::to_string(c.d);
    case Kind::time:
      return format_sqlite_time(utc_time(c.t));
    case Kind::null:
      break;
  }
  return {};
}

bool Row::boolean(std::size_t i) const {
  const Cell& c = cell(i);
  switch (c.kind) {
    case Kind::boolean:
      return c.b;
    case Kind::integer:
      return c.i != 0;
    case Kind::real:
      return c.d != 0;
    case Kind::text:
      return c.s == "1" || c.s == "t" || c.s == "true" || c.s == "TRUE";
    default:
      return false;
  }
}

std::int64_t Row::integer(std::size_t i) const {
  const Cell& c = cell(i);
  switch (c.kind) {
    case Kind::integer:
      return c.i;
    case Kind::boolean:
      return c.b ? 1 : 0;
    case Kind::real:
      return static_cast<std::int64_t>(c.d);
    case Kind::text: {
      std::int64_t v = 0;
      std::from_chars(c.s.data(), c.s.data() + c.s.size(), v);
      return v;
    }
    default:
      return 0;
  }
}

core::Instant Row::instant(std::size_t i) const {
  const Cell& c = cell(i);
  if (c.kind == Kind::time) return c.t;
  if (c.kind == Kind::text) return parse_time_text(c.s);
  return core::Instant{};
}

}  // namespace halvora::sql
