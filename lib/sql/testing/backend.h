// Test support: a fresh, empty database per test on either backend, so that one suite runs
// against both. PostgreSQL tests need the server that tests/pg/with_postgres.sh starts; without
// it they fail rather than skip.
#pragma once

#include <memory>
#include <ostream>
#include <string>

#include "lib/core/error.h"
#include "lib/core/testing/temp_dir.h"
#include "lib/sql/database.h"
#include "lib/sql/log.h"

namespace halvora::sql::testing {

enum class Backend { kSqlite, kPostgres };

// "sqlite" / "postgres": the suffix of every parameterised test name.
std::string backend_name(Backend backend);

// GoogleTest prints a parameter with this: the CTest names read "... # GetParam() = sqlite".
inline void PrintTo(Backend backend, std::ostream* out) { *out << backend_name(backend); }

// The environment variable through which the test script hands over the server's DSN.
inline constexpr const char* kPostgresDsnEnv = "HALVORA_TEST_PG_DSN";

class TestDatabase {
 public:
  // A new SQLite file in a temporary directory, or a new schema on the test server.
  static core::Result<std::unique_ptr<TestDatabase>> create(
      Backend backend, std::shared_ptr<const Logger> log = nullptr);
  ~TestDatabase();

  Backend backend() const { return backend_; }
  const std::shared_ptr<Database>& db() const { return db_; }
  // What the application would be configured with to reach this database.
  const std::string& sqlite_path() const { return sqlite_path_; }
  const std::string& dsn() const { return dsn_; }
  // Opens one more handle on the same database (another pool).
  core::Result<std::shared_ptr<Database>> open_again(std::shared_ptr<const Logger> log = nullptr,
                                                     int max_connections = 4) const;

 private:
  TestDatabase() = default;
  Backend backend_ = Backend::kSqlite;
  std::shared_ptr<Database> db_;
  std::unique_ptr<core::testing::TempDir> dir_;
  std::string sqlite_path_;
  std::string admin_dsn_;
  std::string schema_;
  std::string dsn_;
};

// A logger that writes nothing (the default for test databases).
std::shared_ptr<const Logger> quiet_logger();

}  // namespace halvora::sql::testing
