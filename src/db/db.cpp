#include "src/db/db.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

namespace halvora::db {

using namespace std::chrono_literals;

std::shared_ptr<const sql::Logger> newLogger(std::string_view env) {
  return std::make_shared<const sql::Logger>(env == "develop" ? sql::LogLevel::info
                                                              : sql::LogLevel::warn);
}

core::Status ensureSQLiteDir(std::string_view sqlitePath) {
  const auto slash = sqlitePath.rfind('/');
  if (slash == std::string_view::npos) return {};
  std::string dir = std::filesystem::path(sqlitePath.substr(0, slash)).lexically_normal().string();
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  if (dir.empty() || dir == ".") return {};
  // Create each missing level with 0755 (less the umask), parents first.
  for (std::size_t pos = 1; pos <= dir.size(); ++pos) {
    if (pos != dir.size() && dir[pos] != '/') continue;
    const std::string part = dir.substr(0, pos);
    if (::mkdir(part.c_str(), 0755) == 0) continue;
    const int err = errno;
    struct stat st {};
    if (err == EEXIST && ::stat(part.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    return core::fail("mkdir " + part + ": " + std::strerror(err == EEXIST ? ENOTDIR : err));
  }
  return {};
}

core::Result<Handle> Open(const config::Config* cfg) {
  if (cfg == nullptr) return core::fail("config is nil");
  auto log = newLogger(cfg->Env);
  if (cfg->DBDriver == "sqlite") {
    if (auto ok = ensureSQLiteDir(cfg->SQLitePath); !ok) {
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
