// Rows read by a query. Accessors convert a cell to the type the caller expects, so the
// same code reads SQLite (integers and texts) and PostgreSQL (native types).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lib/sql/value.h"

namespace halvora::sql {

// A cell read in place: its text points into the client library's buffer of the current row.
struct CellView {
  Cell::Kind kind = Cell::Kind::kNull;
  std::int64_t i = 0;
  double d = 0;
  bool b = false;
  std::string_view s;
  core::Instant t{};
};

// The conversions shared by Row and RowView. NULL reads as the empty text / false / 0 / the
// zero instant.
std::string cell_text(const CellView& c);
bool cell_boolean(const CellView& c);
std::int64_t cell_integer(const CellView& c);
core::Instant cell_instant(const CellView& c);

// One row of a running statement, valid only while the callback that receives it runs: read
// each cell straight into the caller's record, with no copy of the row in between.
class RowView {
 public:
  explicit RowView(std::span<const CellView> cells) : cells_(cells) {}

  std::size_t size() const { return cells_.size(); }
  // A column the statement does not select is a programming error: it aborts.
  const CellView& cell(std::size_t i) const;

  bool is_null(std::size_t i) const { return cell(i).kind == Cell::Kind::kNull; }
  std::string text(std::size_t i) const { return cell_text(cell(i)); }
  bool boolean(std::size_t i) const { return cell_boolean(cell(i)); }
  std::int64_t integer(std::size_t i) const { return cell_integer(cell(i)); }
  core::Instant instant(std::size_t i) const { return cell_instant(cell(i)); }

 private:
  std::span<const CellView> cells_;
};

using RowFn = std::function<void(const RowView&)>;

// A row that owns its cells, for callers that keep rows after the statement.
class Row {
 public:
  Row() = default;
  explicit Row(std::vector<Cell> cells) : cells_(std::move(cells)) {}
  explicit Row(const RowView& view);

  std::size_t size() const { return cells_.size(); }
  const Cell& cell(std::size_t i) const { return cells_.at(i); }

  bool is_null(std::size_t i) const;
  // NULL reads as the empty text / false / 0 / the zero instant.
  std::string text(std::size_t i) const;
  bool boolean(std::size_t i) const;
  std::int64_t integer(std::size_t i) const;
  core::Instant instant(std::size_t i) const;

 private:
  CellView view(std::size_t i) const;
  std::vector<Cell> cells_;
};

struct Rows {
  std::vector<Row> rows;
};

}  // namespace halvora::sql
