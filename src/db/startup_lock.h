// The migration and the seed of several instances started together on one database run one
// instance at a time: the second waits and then finds the schema in place.
#pragma once

#include <functional>

#include "lib/core/error.h"
#include "lib/sql/database.h"
#include "src/config/config.h"

namespace halvora::db {

// Runs `fn` while this process holds the database's start-up lock: on PostgreSQL an advisory
// lock held by a transaction of its own for as long as `fn` runs (the statements of `fn` go
// through the pool, each committing on its own as without the lock); on SQLite an exclusive
// lock on the file "<DB_SQLITE_PATH>.startup-lock" beside the database (SQLite's own write
// lock would shut out the pool's other connections too). A URI or in-memory SQLite database
// is not shared with other processes: no lock. The error of `fn` comes back unchanged; a lock
// that cannot be had within a minute gives "start-up lock: <cause>".
core::Status with_startup_lock(sql::Database& database, const config::Config& cfg,
                               const std::function<core::Status()>& fn);

}  // namespace halvora::db
