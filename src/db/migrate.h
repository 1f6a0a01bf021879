// The schema of the four tables and the start-up migration over it.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "lib/core/error.h"
#include "lib/sql/database.h"
#include "lib/sql/schema.h"

namespace halvora::db {

// users, email_verification_tokens, password_reset_tokens, user_properties: in this order,
// so that users exists before the foreign key of user_properties refers to it.
const std::vector<sql::Table>& schema_tables();

// The declaration of one of those tables by name, the one description of its columns; the
// name must be one of the four.
const sql::Table& schema_table(std::string_view name);
// The columns of `table` quoted and comma separated in table order ("\"id\",\"name\",..."),
// as the inserts and the SELECTs list them.
std::string column_list(const sql::Table& table);
// Where column `name` of `table` sits in a row of a statement that selects column_list(table):
// resolved once per statement, then each row is read by position. The name must be one of the
// table's columns.
std::size_t column_position(const sql::Table& table, std::string_view name);

// Creates missing tables, columns, the foreign key and indexes; alters differing columns.
core::Status Migrate(sql::Database& database);

}  // namespace halvora::db
