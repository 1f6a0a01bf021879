// The shared database handle: a pool of connections to one SQLite file or one PostgreSQL
// server, safe for concurrent use. Statements take "?" placeholders and bound values only;
// each statement outside `transaction` runs in a transaction of its own (autocommit), and
// errors come back with the client library's own text.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

#include "lib/core/error.h"
#include "lib/sql/log.h"
#include "lib/sql/row.h"
#include "lib/sql/value.h"

namespace halvora::sql {

enum class Dialect { kSqlite, kPostgres };

using Params = std::vector<Value>;

class Connection;
class Pool;

// What statements run on: the shared handle (each statement outside a transaction commits on
// its own), the one connection of a running `Database::transaction`, or the one connection of
// an `on_one_connection` call.
class Executor {
 public:
  virtual ~Executor() = default;

  virtual Dialect dialect() const = 0;
  // Each row of a reading statement, handed to `on_row` as it is read (the view is valid only
  // during the call); the number of rows.
  virtual core::Result<std::int64_t> for_each_row(
      std::string_view sql, const Params& params, const RowFn& on_row,
      std::source_location loc = std::source_location::current()) = 0;
  // A single-record lookup: the first row goes to `on_row`; false when there is none (logged
  // as "record not found").
  virtual core::Result<bool> for_first_row(
      std::string_view sql, const Params& params, const RowFn& on_row,
      std::source_location loc = std::source_location::current()) = 0;
  // A writing or schema statement; the number of rows it changed.
  virtual core::Result<std::int64_t> exec(
      std::string_view sql, const Params& params = {},
      std::source_location loc = std::source_location::current()) = 0;
  // Runs `fn`, whose statements go to the executor it receives, on one pooled connection: one
  // lease for a sequence of statements. Outside `Database::transaction` each statement still
  // commits on its own; `fn` must send every statement to that executor, never to the handle.
  virtual core::Status on_one_connection(const std::function<core::Status(Executor&)>& fn) = 0;

  // All rows of a reading statement, copied out.
  core::Result<Rows> query(std::string_view sql, const Params& params = {},
                           std::source_location loc = std::source_location::current());
  // The first row of a single-record lookup, or none (logged as "record not found").
  core::Result<std::optional<Row>> first(
      std::string_view sql, const Params& params = {},
      std::source_location loc = std::source_location::current());
};

// Statements on one connection (inside `Database::transaction`).
class Session final : public Executor {
 public:
  Session(Connection& conn, const Logger& log) : conn_(conn), log_(log) {}

  Dialect dialect() const override;
  core::Result<std::int64_t> for_each_row(
      std::string_view sql, const Params& params, const RowFn& on_row,
      std::source_location loc = std::source_location::current()) override;
  core::Result<bool> for_first_row(
      std::string_view sql, const Params& params, const RowFn& on_row,
      std::source_location loc = std::source_location::current()) override;
  core::Result<std::int64_t> exec(
      std::string_view sql, const Params& params = {},
      std::source_location loc = std::source_location::current()) override;
  core::Status on_one_connection(const std::function<core::Status(Executor&)>& fn) override;

 private:
  Connection& conn_;
  const Logger& log_;
};

class Database final : public Executor {
 public:
  ~Database();
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  Dialect dialect() const override { return dialect_; }
  const Logger& logger() const { return *log_; }

  core::Result<std::int64_t> for_each_row(
      std::string_view sql, const Params& params, const RowFn& on_row,
      std::source_location loc = std::source_location::current()) override;
  core::Result<bool> for_first_row(
      std::string_view sql, const Params& params, const RowFn& on_row,
      std::source_location loc = std::source_location::current()) override;
  core::Result<std::int64_t> exec(
      std::string_view sql, const Params& params = {},
      std::source_location loc = std::source_location::current()) override;
  core::Status on_one_connection(const std::function<core::Status(Executor&)>& fn) override;

  // Runs `fn` on one connection between BEGIN and COMMIT; any failure rolls back.
  core::Status transaction(const std::function<core::Status(Session&)>& fn,
                           std::source_location loc = std::source_location::current());

  // Connectivity check on a pooled connection.
  core::Status ping(std::source_location loc = std::source_location::current());

 private:
  friend std::shared_ptr<Database> make_database(Dialect, std::unique_ptr<Pool>,
                                                 std::shared_ptr<const Logger>);
  Database(Dialect dialect, std::unique_ptr<Pool> pool, std::shared_ptr<const Logger> log);

  // Runs `fn` on a pooled connection. When no connection can be had, the statement `sql`
  // counts as failed: it is logged with the connection error, which is returned.
  template <typename Fn>
  auto with_session(std::string_view sql, const Params& params, const std::source_location& loc,
                    Fn&& fn) -> decltype(fn(std::declval<Session&>()));

  Dialect dialect_;
  std::unique_ptr<Pool> pool_;
  std::shared_ptr<const Logger> log_;
};

struct SqliteOptions {
  std::string path;  // handed to SQLite unchanged ("file:" URIs allowed)
  std::chrono::milliseconds busy_timeout{5000};
  int max_connections = 16;
};

struct PostgresOptions {
  std::string dsn;  // handed to libpq unchanged
  int max_connections = 16;
};

// Open the database and check that it answers. A failure is logged as
// "failed to initialize database, got error %v" and returned unchanged.
core::Result<std::shared_ptr<Database>> open_sqlite(
    const SqliteOptions& options, std::shared_ptr<const Logger> log,
    std::source_location loc = std::source_location::current());
core::Result<std::shared_ptr<Database>> open_postgres(
    const PostgresOptions& options, std::shared_ptr<const Logger> log,
    std::source_location loc = std::source_location::current());

// True when `err` is the client's report of a unique-index conflict: SQLite's "UNIQUE constraint
// failed: ..." or PostgreSQL's SQLSTATE 23505 (whose message text may be translated).
bool is_unique_violation(const core::Error& err);

// Double-quoted identifier, inner quotes doubled (both backends).
std::string quote_ident(std::string_view name);

}  // namespace halvora::sql
