/*
 * Runs SQL statements on pooled connections and traces their outcome. A statement on the shared
 * handle goes through with_session, which leases a connection by way of OneConnection and passes a
 * Session on it to the real work; Session then calls the driver's run and logs either the failure
 * or the row count. query and first are built on the virtual row methods, so they work the same on
 * the handle, in a transaction and on a held connection. The open functions prove one connection
 * with a SELECT before a Database exists, and that connection becomes the pool's first.
 */
#include "lib/sql/database.h"

#include <chrono>

#include "lib/sql/connection.h"
#include "lib/sql/pool.h"
#include "lib/sql/statement.h"

namespace halvora::sql {
namespace {

using Clock = std::chrono::steady_clock;

// Goes to the logger as error text when a lookup reads no row, though the caller gets a plain
// false and not an error.
constexpr std::string_view kRecordNotFound = "record not found";

// Asks the logger first, by failure and elapsed time, so that the statement and its values are
// rendered to text only when the entry is wanted. An empty `error` means success, and `rows` is
// nullopt when there is no count to report.
void trace(const Logger& log, Dialect dialect, const std::source_location& loc,
           Clock::time_point start, std::optional<std::int64_t> rows, std::string_view sql,
           const Params& params, std::string_view error) {
  auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start);
  if (!log.traces(!error.empty(), elapsed)) return;
  log.trace(loc, elapsed, rows, render_for_log(dialect, sql, params), error);
}

// Runs one statement and logs its failure; the caller logs a success, with its row count.
core::Result<RunResult> run_traced(Connection& conn, const Logger& log,
                                   const std::source_location& loc, Clock::time_point start,
                                   std::string_view sql, const Params& params,
                                   const RowFn& on_row) {
  auto r = conn.run(sql, params, on_row);
  // Logging only the failure here lets each caller pick its own count for a success, rows read or
  // rows changed, and keeps it to one trace call per statement.
  if (!r) trace(log, conn.dialect(), loc, start, std::nullopt, sql, params, r.error().text());
  return r;
}

}  // namespace

core::Result<Rows> Executor::query(std::string_view sql, const Params& params,
                                   std::source_location loc) {
  Rows out;
  // A RowView is valid only during the callback, so each one is turned into an owning Row on the
  // spot. If the statement fails part of the way, the rows gathered so far are dropped and only
  // the error is returned.
  auto n = for_each_row(
      sql, params, [&](const RowView& row) { out.rows.emplace_back(row); }, loc);
  if (!n) return core::fail(n.error());
  return out;
}

core::Result<std::optional<Row>> Executor::first(std::string_view sql, const Params& params,
                                                 std::source_location loc) {
  std::optional<Row> out;
  // `out` is filled only if the callback runs, so a lookup without a match returns a successful
  // result holding an empty optional.
  auto found = for_first_row(
      sql, params, [&](const RowView& row) { out.emplace(row); }, loc);
  if (!found) return core::fail(found.error());
  return out;
}

Dialect Session::dialect() const {
  return conn_.dialect();
}

core::Result<std::int64_t> Session::for_each_row(std::string_view sql, const Params& params,
                                                 const RowFn& on_row, std::source_location loc) {
  auto start = Clock::now();
  auto r = run_traced(conn_, log_, loc, start, sql, params, on_row);
  if (!r) return core::fail(r.error());
  trace(log_, dialect(), loc, start, r->rows, sql, params, {});
  return r->rows;
}

core::Result<bool> Session::for_first_row(std::string_view sql, const Params& params,
                                          const RowFn& on_row, std::source_location loc) {
  auto start = Clock::now();
  bool seen = false;
  // The callback cannot stop the statement, so it passes over the rows after the first. With three
  // matching rows `on_row` runs once, while the count that is logged is 3.
  const RowFn first_only = [&](const RowView& row) {
    if (!seen) on_row(row);
    seen = true;
  };
  // Without a callback the rows are only counted, never decoded.
  auto r = run_traced(conn_, log_, loc, start, sql, params, on_row ? first_only : RowFn{});
  if (!r) return core::fail(r.error());
  // The decision rests on the driver's count and not on `seen`, which stays false when no callback
  // was given.
  if (r->rows == 0) {
    trace(log_, dialect(), loc, start, 0, sql, params, kRecordNotFound);
    return false;
  }
  trace(log_, dialect(), loc, start, r->rows, sql, params, {});
  return true;
}

core::Result<std::int64_t> Session::exec(std::string_view sql, const Params& params,
                                         std::source_location loc) {
  auto start = Clock::now();
  auto r = run_traced(conn_, log_, loc, start, sql, params, {});
  if (!r) return core::fail(r.error());
  trace(log_, dialect(), loc, start, r->affected, sql, params, {});
  // A statement for which the driver reports no changed rows count returns 0 here, while the log
  // line above received the absent count as it is.
  return r->affected.value_or(0);
}

// A session already sits on one connection, so `fn` gets this same session. Inside a transaction
// its statements therefore stay part of that transaction, and no second connection is leased.
core::Status Session::on_one_connection(const std::function<core::Status(Executor&)>& fn) {
  return fn(*this);
}

namespace {

// The statements of one `Database::on_one_connection` call: the first takes a connection from
// the pool (a failure to get one counts as that statement's failure, as for a lone statement),
// the later ones reuse it, and it goes back when the call ends.
class OneConnection final : public Executor {
 public:
  // Pool and logger are held by reference and must outlive this object, which the Database methods
  // below ensure by keeping it on their own stack.
  OneConnection(Dialect dialect, Pool& pool, const Logger& log)
      : dialect_(dialect), pool_(pool), log_(log) {}

  Dialect dialect() const override { return dialect_; }
  core::Result<std::int64_t> for_each_row(std::string_view sql, const Params& params,
                                          const RowFn& on_row,
                                          std::source_location loc) override {
    auto s = session(sql, params, loc);
    if (!s) return core::fail(s.error());
    return (*s)->for_each_row(sql, params, on_row, loc);
  }
  core::Result<bool> for_first_row(std::string_view sql, const Params& params,
                                   const RowFn& on_row, std::source_location loc) override {
    auto s = session(sql, params, loc);
    if (!s) return core::fail(s.error());
    return (*s)->for_first_row(sql, params, on_row, loc);
  }
  core::Result<std::int64_t> exec(std::string_view sql, const Params& params,
                                  std::source_location loc) override {
    auto s = session(sql, params, loc);
    if (!s) return core::fail(s.error());
    return (*s)->exec(sql, params, loc);
  }
  core::Status on_one_connection(const std::function<core::Status(Executor&)>& fn) override {
    return fn(*this);
  }

  // The session on the leased connection, leased now for the first statement `sql`.
  core::Result<Session*> session(std::string_view sql, const Params& params,
                                 const std::source_location& loc) {
    // Only a successful lease fills session_. After a failure it stays empty, so the next
    // statement asks the pool again instead of reusing the error.
    if (!session_) {
      // Taken before acquire, so a failed statement is logged with the time spent trying to get a
      // connection.
      const auto start = Clock::now();
      auto conn = pool_.acquire();
      if (!conn) {
        trace(log_, dialect_, loc, start, std::nullopt, sql, params, conn.error().text());
        return core::fail(conn.error());
      }
      // The lease has to be in place first, because the session keeps a reference to the
      // connection that the lease holds.
      lease_.emplace(pool_, std::move(*conn));
      session_.emplace(**lease_, log_);
    }
    return &*session_;
  }

 private:
  Dialect dialect_;
  Pool& pool_;
  const Logger& log_;
  // Members are destroyed in reverse order, so this must stay declared above session_.
  std::optional<Lease> lease_;
  std::optional<Session> session_;  // on the leased connection; ends before the lease
};

}  // namespace

Database::Database(Dialect dialect, std::unique_ptr<Pool> pool, std::shared_ptr<const Logger> log)
    : dialect_(dialect), pool_(std::move(pool)), log_(std::move(log)) {}

// Defined here because the header only forward-declares Pool, and destroying the unique_ptr needs
// the complete type.
Database::~Database() = default;

// `one` lives until `fn` has returned, so the connection stays leased throughout, and a Session
// pointer or reference must not be kept beyond that. `sql` and `params` serve only to log a failed
// lease; `fn` runs the statement itself, and Session starts its own clock then, so the wait for a
// connection is not part of a statement's logged time.
template <typename Fn>
auto Database::with_session(std::string_view sql, const Params& params,
                            const std::source_location& loc, Fn&& fn)
    -> decltype(fn(std::declval<Session&>())) {
  OneConnection one(dialect_, *pool_, *log_);
  auto session = one.session(sql, params, loc);
  if (!session) return core::fail(session.error());
  return fn(**session);
}

core::Result<std::int64_t> Database::for_each_row(std::string_view sql, const Params& params,
                                                  const RowFn& on_row, std::source_location loc) {
  return with_session(sql, params, loc,
                      [&](Session& s) { return s.for_each_row(sql, params, on_row, loc); });
}

core::Result<bool> Database::for_first_row(std::string_view sql, const Params& params,
                                           const RowFn& on_row, std::source_location loc) {
  return with_session(sql, params, loc,
                      [&](Session& s) { return s.for_first_row(sql, params, on_row, loc); });
}

core::Result<std::int64_t> Database::exec(std::string_view sql, const Params& params,
                                          std::source_location loc) {
  return with_session(sql, params, loc, [&](Session& s) { return s.exec(sql, params, loc); });
}

// No connection is taken until `fn` sends its first statement, so a call that runs none leaves the
// pool alone.
core::Status Database::on_one_connection(const std::function<core::Status(Executor&)>& fn) {
  OneConnection one(dialect_, *pool_, *log_);
  return fn(one);
}

// `fn` decides the outcome: an error status leads to ROLLBACK, success to COMMIT. Its statements
// must go through the Session it receives, since one sent to the Database handle would lease a
// connection of its own and run outside this transaction.
core::Status Database::transaction(const std::function<core::Status(Session&)>& fn,
                                   std::source_location loc) {
  const std::string_view begin_sql = dialect_ == Dialect::kSqlite ? "BEGIN IMMEDIATE" : "BEGIN";
  return with_session(begin_sql, {}, loc, [&](Session& s) -> core::Status {
    // IMMEDIATE takes SQLite's write lock up front (waiting out the busy timeout) instead of
    // failing half-way when a read transaction cannot be upgraded.
    auto begin = s.exec(begin_sql, {}, loc);
    // Nothing was begun, so there is nothing to roll back.
    if (!begin) return core::fail(begin.error());
    // The caller needs the first error; ROLLBACK fails only when the server already ended the
    // transaction or the connection is lost (a broken connection is closed by the pool).
    constexpr std::string_view kRollbackIgnored = "the first error is the one reported";
    auto done = fn(s);
    if (!done) {
      // The result is dropped so that the error from `fn` is what the caller sees; a failed
      // ROLLBACK still shows up in the log through exec.
      core::ignore(s.exec("ROLLBACK", {}, loc), kRollbackIgnored);
      return done;
    }
    auto commit = s.exec("COMMIT", {}, loc);
    if (!commit) {
      // A COMMIT can fail and leave the transaction open, as in SQLite when the database is busy.
      // Without this the connection would go back to the pool in the middle of a transaction, and
      // the next BEGIN on it would fail.
      core::ignore(s.exec("ROLLBACK", {}, loc), kRollbackIgnored);
      return core::fail(commit.error());
    }
    return {};
  });
}

core::Status Database::ping(std::source_location loc) {
  return with_session("SELECT 1", {}, loc, [&](Session& s) -> core::Status {
    auto r = s.query("SELECT 1", {}, loc);
    if (!r) return core::fail(r.error());
    return {};
  });
}

// The constructor is private and this function is its friend; std::make_shared could not reach it,
// hence the plain `new`.
std::shared_ptr<Database> make_database(Dialect dialect, std::unique_ptr<Pool> pool,
                                        std::shared_ptr<const Logger> log) {
  return std::shared_ptr<Database>(new Database(dialect, std::move(pool), std::move(log)));
}

namespace {

core::Result<std::shared_ptr<Database>> open_checked(Dialect dialect, Pool::Connector connect,
                                                     int max_open,
                                                     std::shared_ptr<const Logger> log,
                                                     const std::source_location& loc) {
  // Must come before the `fail` lambda is used, which dereferences `log`; a caller may thus pass a
  // null logger and still get warnings.
  if (!log) log = std::make_shared<const Logger>(LogLevel::kWarn);
  auto fail = [&](const core::Error& err) -> core::Result<std::shared_ptr<Database>> {
    log->error(loc, "failed to initialize database, got error " + err.text());
    return core::fail(err);
  };
  // The first connection doubles as the connectivity check, then joins the pool.
  auto first = connect();
  if (!first) return fail(first.error());
  // Runs straight on the connection, without a Session, so a failure is logged once, by `fail`.
  if (auto r = (*first)->run("SELECT 1", {}, {}); !r) return fail(r.error());
  // `connect` is moved away here, so the first connection has to be made before this line.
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
  // The connector captures the options by value because the pool keeps it for later connections,
  // after the caller's options may be gone. An empty path counts as memory too, since SQLite then
  // opens a private temporary database for each connection.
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

// Looks at the start of the text for SQLite and at the end for PostgreSQL, so it needs the
// driver's error as returned. Words put in front of the message would hide a SQLite conflict, and
// words added after it a PostgreSQL one.
bool is_unique_violation(const core::Error& err) {
  const std::string& text = err.text();
  return text.starts_with("UNIQUE constraint failed: ") || text.ends_with("(SQLSTATE 23505)");
}

// For example, the name a"b comes out as "a""b".
std::string quote_ident(std::string_view name) {
  return quoted(name, '"');
}

}  // namespace halvora::sql
