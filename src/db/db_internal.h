// The steps inside Open, for the database code and its tests only.
#pragma once

#include <memory>
#include <string_view>

#include "lib/core/error.h"
#include "lib/sql/log.h"

namespace halvora::db::detail {

// The SQL log for an environment: every statement in "develop", else failures and slow ones.
std::shared_ptr<const sql::Logger> newLogger(std::string_view env);

// Creates the directory part of `sqlitePath` (mode 0755, with parents) when there is one.
core::Status ensureSQLiteDir(std::string_view sqlitePath);

}  // namespace halvora::db::detail
