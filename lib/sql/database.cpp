/*
 * Runs SQL statements on pooled connections and logs each outcome with its duration and the
 * caller's source location. Database methods borrow a connection through with_session() and
 * forward to a Session, which does the actual work; a transaction keeps one Session from BEGIN to
 * COMMIT or ROLLBACK. Failures are logged in run_traced(), successes by the method that knows the
 * row count. The open functions test a first connection before they build the pool around it.
 */
#include "lib/sql/database.h"

#include <chrono>

#include "lib/sql/connection.h"
#include "lib/sql/pool.h"
#include "lib/sql/statement.h"

namespace halvora::sql {
namespace {

using Clock = std::chrono::steady_clock;

// Appears in the log only; the caller of first() gets an empty optional, not an error.
constexpr std::string_view kRecordNotFound = "record not found";

void trace(const Logger& log, Dialect dialect, const std::source_location& loc,
           Clock::time_point start, std::optional<std::int64_t> rows, std::string_view sql,
           const Params& params, std::string_view error) {
  auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start);
  // An empty error text stands for success. The logger is asked first so that the statement isn't
  // rendered with its values when nothing will be written.
  if (!log.traces(!error.empty(), elapsed)) return;
  log.trace(loc, elapsed, rows, render_for_log(dialect, sql, params), error);
}

// Runs one statement and logs its failure; the caller logs a success, with its row count.
core::Result<RawResult> run_traced(Connection& conn, const Logger& log,
                                   const std::source_location& loc, Clock::time_point start,
                                   std::string_view sql, const Params& params) {
  auto r = conn.run(sql, params);
  // No row count exists for a failed statement, hence nullopt.
  if (!r) trace(log, conn.dialect(), loc, start, std::nullopt, sql, params, r.error().text());
  return r;
}

}  // namespace

Dialect Session::dialect() const {
  return conn_.dialect();
}

core::Result<Rows> Session::query(std::string_view sql, const Params& params,
                                  std::source_location loc) {
  auto start = Clock::now();
  auto r = run_traced(conn_, log_, loc, start, sql, params);
  if (!r) return core::fail(r.error());
  // The rows must be counted before the next line moves them out.
  trace(log_, dialect(), loc, start, static_cast<std::int64_t>(r->rows.size()), sql, params, {});
  return Rows{std::move(r->columns), std::move(r->rows)};
}

core::Result<std::optional<Row>> Session::first(std::string_view sql, const Params& params,
                                                std::source_location loc) {
  auto start = Clock::now();
  auto r = run_traced(conn_, log_, loc, start, sql, params);
  if (!r) return core::fail(r.error());
  // Counts all the rows the statement returned, though only the front one is handed back. The
  // statement runs as given, so a lookup that may match many rows needs its own LIMIT.
  const auto n = static_cast<std::int64_t>(r->rows.size());
  if (n == 0) {
    trace(log_, dialect(), loc, start, 0, sql, params, kRecordNotFound);
    return std::optional<Row>();
  }
  trace(log_, dialect(), loc, start, n, sql, params, {});
  return std::optional<Row>(std::move(r->rows.front()));
}

core::Result<std::int64_t> Session::exec(std::string_view sql, const Params& params,
                                         std::source_location loc) {
  auto start = Clock::now();
  auto r = run_traced(conn_, log_, loc, start, sql, params);
  if (!r) return core::fail(r.error());
  // An absent count is logged as absent, while the caller receives 0.
  trace(log_, dialect(), loc, start, r->affected, sql, params, {});
  return r->affected.value_or(0);
}

Database::Database(Dialect dialect, std::unique_ptr<Pool> pool, std::shared_ptr<const Logger> log)
    : dialect_(dialect), pool_(std::move(pool)), log_(std::move(log)) {}

// Defined here because the header only declares Pool, and destroying the unique_ptr needs the
// complete type.
Database::~Database() = default;

template <typename Fn>
auto Database::with_session(std::string_view sql, const Params& params,
                            const std::source_location& loc, Fn&& fn)
    -> decltype(fn(std::declval<Session&>())) {
  // Used only when acquire() fails, so the logged time covers the wait for a connection. The
  // Session methods start their own clock.
  const auto start = Clock::now();
  auto conn = pool_->acquire();
  if (!conn) {
    trace(*log_, dialect_, loc, start, std::nullopt, sql, params, conn.error().text());
    return core::fail(conn.error());
  }
  // Declared before the session, which refers to the leased connection, so that it is destroyed
  // after it. Nothing may keep the Session once fn has returned.
  Lease lease(*pool_, std::move(*conn));
  Session session(*lease, *log_);
  return fn(session);
}

core::Result<Rows> Database::query(std::string_view sql, const Params& params,
                                   std::source_location loc) {
  return with_session(sql, params, loc, [&](Session& s) { return s.query(sql, params, loc); });
}

core::Result<std::optional<Row>> Database::first(std::string_view sql, const Params& params,
                                                 std::source_location loc) {
  return with_session(sql, params, loc, [&](Session& s) { return s.first(sql, params, loc); });
}

core::Result<std::int64_t> Database::exec(std::string_view sql, const Params& params,
                                          std::source_location loc) {
  return with_session(sql, params, loc, [&](Session& s) { return s.exec(sql, params, loc); });
}

core::Status Database::transaction(const std::function<core::Status(Session&)>& fn,
                                   std::source_location loc) {
  // Also serves as the logged statement when no connection can be acquired.
  const std::string_view begin_sql = dialect_ == Dialect::kSqlite ? "BEGIN IMMEDIATE" : "BEGIN";
  return with_session(begin_sql, {}, loc, [&](Session& s) -> core::Status {
    // IMMEDIATE takes SQLite's write lock up front (waiting out the busy timeout) instead of
    // failing half-way when a read transaction cannot be upgraded.
    auto begin = s.exec(begin_sql, {}, loc);
    // No transaction was opened, so there is nothing to roll back.
    if (!begin) return core::fail(begin.error());
    // The caller needs the first error; ROLLBACK fails only when the server already ended the
    // transaction or the connection is lost (a broken connection is closed by the pool).
    constexpr std::string_view kRollbackIgnored = "the first error is the one reported";
    // Only statements run through s belong to the transaction; a call on the Database itself would
    // acquire another connection and commit on its own.
    auto done = fn(s);
    if (!done) {
      core::ignore(s.exec("ROLLBACK", {}, loc), kRollbackIgnored);
      return done;
    }
    auto commit = s.exec("COMMIT", {}, loc);
    // A failed COMMIT can leave the transaction open, as SQLite does when the database is busy.
    // The ROLLBACK ends it before the connection is used for other work.
    if (!commit) {
      core::ignore(s.exec("ROLLBACK", {}, loc), kRollbackIgnored);
      return core::fail(commit.error());
    }
    return {};
  });
}

core::Status Database::ping(std::source_location loc) {
  // The text given here is only for logging a failed acquire; the query inside is what reaches the
  // database.
  return with_session("SELECT 1", {}, loc, [&](Session& s) -> core::Status {
    auto r = s.query("SELECT 1", {}, loc);
    if (!r) return core::fail(r.error());
    return {};
  });
}

std::shared_ptr<Database> make_database(Dialect dialect, std::unique_ptr<Pool> pool,
                                        std::shared_ptr<const Logger> log) {
  // The constructor is private, and make_shared could not call it; this function can as a friend.
  return std::shared_ptr<Database>(new Database(dialect, std::move(pool), std::move(log)));
}

namespace {

core::Result<std::shared_ptr<Database>> open_checked(Dialect dialect, Pool::Connector connect,
                                                     int max_open,
                                                     std::shared_ptr<const Logger> log,
                                                     const std::source_location& loc) {
  // A missing logger is replaced up front because the failure path and the Database both
  // dereference it.
  if (!log) log = std::make_shared<const Logger>(LogLevel::kWarn);
  auto fail = [&](const core::Error& err) -> core::Result<std::shared_ptr<Database>> {
    log->error(loc, "failed to initialize database, got error " + err.text());
    return core::fail(err);
  };
  // The first connection doubles as the connectivity check, then joins the pool.
  auto first = connect();
  if (!first) return fail(first.error());
  // Runs directly on the connection, so a success leaves no trace; a failure is logged by fail().
  if (auto r = (*first)->run("SELECT 1", {}); !r) return fail(r.error());
  // The connector may be moved only now, after it has produced the first connection.
  auto pool = std::make_unique<Pool>(std::move(connect), max_open);
  pool->adopt(std::move(*first));
  return make_database(dialect, std::move(pool), log);
}

}  // namespace

core::Result<std::shared_ptr<Database>> open_sqlite(const SqliteOptions& options,
                                                    std::shared_ptr<const Logger> log,
                                                    std::source_location loc) {
  // Every connection to ":memory:" would be a database of its own: keep a single one.
  const bool memory = options.path.empty() || options.path == ":memory:";
  return open_checked(
      Dialect::kSqlite, [options] { return connect_sqlite(options); },
      memory ? 1 : options.max_connections, std::move(log), loc);
}

core::Result<std::shared_ptr<Database>> open_postgres(const PostgresOptions& options,
                                                      std::shared_ptr<const Logger> log,
                                                      std::source_location loc) {
  return open_checked(
      Dialect::kPostgres, [options] { return connect_postgres(options); }, options.max_connections,
      std::move(log), loc);
}

// Matches the start of the text for SQLite and the end for PostgreSQL. Pass the driver's error
// unchanged: a prefix added while wrapping would hide the SQLite form.
bool is_unique_violation(const core::Error& err) {
  const std::string& text = err.text();
  return text.starts_with("UNIQUE constraint failed: ") || text.ends_with("(SQLSTATE 23505)");
}

std::string quote_ident(std::string_view name) {
  return quoted(name, '"');
}

}  // namespace halvora::sql
