/*
 * Opens the database named by the configured driver, with a logger whose level follows the
 * environment. For SQLite the file's directory is created before the open; PostgreSQL goes
 * straight to the connection. Driver names are compared exactly, so "SQLite" is refused as
 * unsupported.
 */
#include "src/db/db.h"

#include <filesystem>

#include "lib/core/dirs.h"
#include "src/db/db_internal.h"

namespace halvora::db {

using namespace std::chrono_literals;

namespace detail {

std::shared_ptr<const sql::Logger> newLogger(std::string_view env) {
  return std::make_shared<const sql::Logger>(env == "develop" ? sql::LogLevel::kInfo
                                                              : sql::LogLevel::kWarn);
}

core::Status ensureSQLiteDir(std::string_view sqlitePath) {
  const auto slash = sqlitePath.rfind('/');
  if (slash == std::string_view::npos) return {};
  std::string dir = std::filesystem::path(sqlitePath.substr(0, slash)).lexically_normal().string();
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  // "./app.sqlite3" reduces to "." and "/app.sqlite3" to an empty text; neither leaves a directory
  // to create.
  if (dir.empty() || dir == ".") return {};
  return core::make_dirs(dir);
}

}  // namespace detail

core::Result<Handle> Open(const config::Config* cfg) {
  if (cfg == nullptr) return core::fail("config is nil");
  auto log = detail::newLogger(cfg->Env);
  if (cfg->DBDriver == "sqlite") {
    if (auto ok = detail::ensureSQLiteDir(cfg->SQLitePath); !ok) {
      // The prefix tells a directory failure apart from an error of the open itself, which is
      // returned unchanged.
      return core::fail_wrap("prepare sqlite dir", ok.error());
    }
    sql::SqliteOptions options;
    options.path = cfg->SQLitePath;
    options.busy_timeout = 5s;
    return sql::open_sqlite(options, log);
  }
  if (cfg->DBDriver == "postgres") {
    sql::PostgresOptions options;
    options.dsn = cfg->PostgresDSN;
    return sql::open_postgres(options, log);
  }
  return core::fail("unsupported db driver: " + cfg->DBDriver);
}

}  // namespace halvora::db
