#include "lib/sql/row.h"

#include <charconv>
#include <cstdio>
#include <cstdlib>

namespace halvora::sql {

using Kind = Cell::Kind;

std::string cell_text(const CellView& c) {
  switch (c.kind) {
    case Kind::kText:
      return std::string(c.s);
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

bool cell_boolean(const CellView& c) {
  switch (c.kind) {
    case Kind::kBoolean:
      return c.b;
    case Kind::kInteger:
      return c.i != 0;
    case Kind::kReal:
      return c.d != 0;
    case Kind::kText:
      return c.s == "1" || c.s == "t" || c.s == "true" || c.s == "TRUE";
    default:
      return false;
  }
}

std::int64_t cell_integer(const CellView& c) {
  switch (c.kind) {
    case Kind::kInteger:
      return c.i;
    case Kind::kBoolean:
      return c.b ? 1 : 0;
    case Kind::kReal:
      return static_cast<std::int64_t>(c.d);
    case Kind::kText: {
      std::int64_t v = 0;
      std::from_chars(c.s.data(), c.s.data() + c.s.size(), v);
      return v;
    }
    default:
      return 0;
  }
}

core::Instant cell_instant(const CellView& c) {
  if (c.kind == Kind::kTime) return c.t;
  if (c.kind == Kind::kText) return parse_time_text(c.s);
  return core::Instant{};
}

const CellView& RowView::cell(std::size_t i) const {
  if (i >= cells_.size()) {
    std::fputs("fatal: sql::RowView read past the selected columns\n", stderr);
    std::abort();
  }
  return cells_[i];
}

Row::Row(const RowView& view) {
  cells_.resize(view.size());
  for (std::size_t i = 0; i < cells_.size(); ++i) {
    const CellView& from = view.cell(i);
    Cell& to = cells_[i];
    to.kind = from.kind;
    to.i = from.i;
    to.d = from.d;
    to.b = from.b;
    to.s.assign(from.s);
    to.t = from.t;
  }
}

CellView Row::view(std::size_t i) const {
  const Cell& c = cell(i);
  return CellView{c.kind, c.i, c.d, c.b, c.s, c.t};
}

bool Row::is_null(std::size_t i) const {
  return cell(i).kind == Kind::kNull;
}

std::string Row::text(std::size_t i) const {
  return cell_text(view(i));
}

bool Row::boolean(std::size_t i) const {
  return cell_boolean(view(i));
}

std::int64_t Row::integer(std::size_t i) const {
  return cell_integer(view(i));
}

core::Instant Row::instant(std::size_t i) const {
  return cell_instant(view(i));
}

}  // namespace halvora::sql
