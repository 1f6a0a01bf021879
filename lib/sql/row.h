// Rows read by a query. Accessors convert a cell to the type the caller expects, so the
// same code reads SQLite (integers and texts) and PostgreSQL (native types).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "lib/sql/value.h"

namespace halvora::sql {

class Row {
 public:
  Row() = default;
  explicit Row(std::vector<Cell> cells) : cells_(std::move(cells)) {}

  std::size_t size() const { return cells_.size(); }
  const Cell& cell(std::size_t i) const { return cells_.at(i); }

  bool is_null(std::size_t i) const;
  // NULL reads as the empty text / false / 0 / the zero instant.
  std::string text(std::size_t i) const;
  bool boolean(std::size_t i) const;
  std::int64_t integer(std::size_t i) const;
  core::Instant instant(std::size_t i) const;

 private:
  std::vector<Cell> cells_;
};

struct Rows {
  std::vector<std::string> columns;
  std::vector<Row> rows;
};

}  // namespace halvora::sql
