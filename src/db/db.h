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

}  // namespace halvora::db
