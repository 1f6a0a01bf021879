/*
 * Gives each test a database of its own and removes it afterwards. For SQLite that is a file in a
 * temporary directory; for PostgreSQL it is a new schema on a shared server, reached through a DSN
 * whose search_path names that schema, so unqualified table names land in it. An administrative
 * connection creates the schema before the test's pool is opened, and the destructor opens another
 * one to drop it. The paths and DSNs kept in the object let open_again reach the same database
 * later.
 */
#include "lib/sql/testing/backend.h"

#include <cstdlib>

#include "lib/core/random.h"

namespace halvora::sql::testing {

std::string backend_name(Backend backend) {
  return backend == Backend::kSqlite ? "sqlite" : "postgres";
}

std::shared_ptr<const Logger> quiet_logger() {
  return std::make_shared<const Logger>(LogLevel::kSilent);
}

core::Result<std::unique_ptr<TestDatabase>> TestDatabase::create(
    Backend backend, std::shared_ptr<const Logger> log) {
  // Null means no logging, so the code below can count on having a logger.
  if (!log) log = quiet_logger();
  // The constructor is private, which std::make_unique could not call.
  std::unique_ptr<TestDatabase> t(new TestDatabase());
  // Set before the first return that can fail, because the destructor chooses its clean-up by this
  // field.
  t->backend_ = backend;
  // The first eight characters of two random UUIDs make a sixteen character name, so that tests
  // running at the same time on one server do not share a schema.
  const std::string id = core::uuid_v4().substr(0, 8) + core::uuid_v4().substr(0, 8);
  if (backend == Backend::kSqlite) {
    t->dir_ = std::make_unique<core::testing::TempDir>("sql-db");
    if (t->dir_->error()) return core::fail("create test dir: " + t->dir_->error().message());
    t->sqlite_path_ = (t->dir_->path() / "test.sqlite3").string();
    SqliteOptions options;
    options.path = t->sqlite_path_;
    auto db = open_sqlite(options, log);
    if (!db) return core::fail(db.error());
    t->db_ = *db;
    return t;
  }
  const char* dsn = std::getenv(kPostgresDsnEnv);
  // An empty variable counts as unset. The error makes the test fail with a hint on how to run it.
  if (dsn == nullptr || *dsn == '\0') {
    return core::fail(std::string(kPostgresDsnEnv) +
                      " is not set: run the PostgreSQL tests through tests/pg/with_postgres.sh");
  }
  t->admin_dsn_ = dsn;
  t->schema_ = "t_" + id;
  // One connection is enough for a single statement, and the quiet logger keeps the schema's
  // creation out of a log that the test may compare.
  auto admin = open_postgres(PostgresOptions{t->admin_dsn_, 1}, quiet_logger());
  if (!admin) return core::fail(admin.error());
  // Has to come before the test's pool is opened, since that pool's search_path refers to the
  // schema.
  if (auto r = (*admin)->exec("CREATE SCHEMA " + quote_ident(t->schema_)); !r) {
    return core::fail(r.error());
  }
  // Appended as one more key='value' pair, so the server's DSN has to be in that form and not a
  // URI.
  t->dsn_ = t->admin_dsn_ + " options='-csearch_path=" + t->schema_ + "'";
  auto db = open_postgres(PostgresOptions{t->dsn_, 8}, log);
  if (!db) return core::fail(db.error());
  t->db_ = *db;
  return t;
}

// The new handle has its own connection limit and logger. It does not extend the life of the
// database, which goes when this object is destroyed.
core::Result<std::shared_ptr<Database>> TestDatabase::open_again(std::shared_ptr<const Logger> log,
                                                                 int max_connections) const {
  if (!log) log = quiet_logger();
  if (backend_ == Backend::kSqlite) {
    SqliteOptions options;
    options.path = sqlite_path_;
    options.max_connections = max_connections;
    return open_sqlite(options, log);
  }
  return open_postgres(PostgresOptions{dsn_, max_connections}, log);
}

TestDatabase::~TestDatabase() {
  // Gives up this object's handle before the schema is dropped; a copy taken from db() still keeps
  // the pool alive.
  db_.reset();
  if (backend_ == Backend::kSqlite) return;  // the directory goes with dir_
  // A destructor cannot report an error, so a failed connection just leaves the schema behind. IF
  // EXISTS covers a create() that failed before the schema was made, and CASCADE takes the test's
  // tables along.
  if (auto admin = open_postgres(PostgresOptions{admin_dsn_, 1}, quiet_logger())) {
    (void)(*admin)->exec("DROP SCHEMA IF EXISTS " + quote_ident(schema_) + " CASCADE");
  }
}

}  // namespace halvora::sql::testing
