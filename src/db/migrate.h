// The schema of the four tables and the start-up migration over it.
#pragma once

#include <vector>

#include "lib/core/error.h"
#include "lib/sql/database.h"
#include "lib/sql/schema.h"

namespace halvora::db {

// users, email_verification_tokens, password_reset_tokens, user_properties: in this order,
// so that users exists before the foreign key of user_properties refers to it.
const std::vector<sql::Table>& schema_tables();

// Creates missing tables, columns, the foreign key and indexes; alters differing columns.
core::Status Migrate(sql::Database& database);

}  // namespace halvora::db
