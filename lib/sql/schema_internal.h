// Internal: statement builders of the schema shared with the migrator.
#pragma once

#include <string>
#include <vector>

#include "lib/sql/schema.h"

namespace halvora::sql {

// The names as quoted identifiers, separated by commas.
std::string join_idents(const std::vector<std::string>& names);
std::string default_literal(Dialect dialect, const Value& value);
std::string foreign_key_definition(const ForeignKey& fk);
std::string create_index_sql(const Table& table, const Index& index);

}  // namespace halvora::sql
