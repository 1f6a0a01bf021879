// Opening the application database chosen by the configuration. The handle is shared by the
// seed, the repositories and everything built on them for the life of the process.
#pragma once

#include <memory>
#include <string_view>

#include "lib/core/error.h"
#include "lib/sql/database.h"
#include "lib/sql/log.h"
#include "src/config/config.h"

namespace halvora::db {

using Handle = std::shared_ptr<sql::Database>;

// Opens the SQLite file (creating its directory) or connects to PostgreSQL, then checks that
// the database answers. `cfg` may be null ("config is nil").
core::Result<Handle> Open(const config::Config* cfg);

// The SQL log for an environment: every statement in "develop", else failures and slow ones.
std::shared_ptr<const sql::Logger> newLogger(std::string_view env);

// Creates the directory part of `sqlitePath` (mode 0755, with parents) when there is one.
core::Status ensureSQLiteDir(std::string_view sqlitePath);

}  // namespace halvora::db
