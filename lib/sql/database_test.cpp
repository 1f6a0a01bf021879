// The database layer against both backends: bound values, stored forms, client errors,
// transactions, the pool under concurrent use and its recovery.
#include "lib/sql/database.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "lib/sql/testing/backend_fixture.h"
#include "lib/sql/testing/capture_log.h"

namespace halvora::sql {
namespace {

using namespace std::chrono_literals;
using testing::Backend;
using testing::TestDatabase;

// Runs the same cases once for each backend against a newly created items table, reached through
// db_ and test_ from the base fixture. SetUp opens db_ with its log going to log_, then clears
// that log, so a test that searches it finds only its own statements. Tests about pooling, locking
// or lost connections open a second handle on the same database with a chosen pool size or
// timeout, and some use db_ to observe or disturb it from outside. Cases tied to one backend skip
// themselves on the other. The plain OpenDatabase test uses no fixture, because it checks a
// connection that cannot be opened.
class DatabaseTest : public testing::BackendTest {
 protected:
  void SetUp() override {
    open(log_.logger());
    // A fatal assertion inside open() returns only from open(), so without this check SetUp would
    // go on to use a db_ that may not be set.
    if (HasFatalFailure()) return;
    const bool pg = db_->dialect() == Dialect::kPostgres;
    // On SQLite both "numeric" and "datetime" give the column numeric affinity: a number stays a
    // number, while a timestamp string that does not read as a number stays text.
    // StoredFormsOnSqlite relies on both.
    ASSERT_TRUE(db_->exec(std::string("CREATE TABLE items (id text PRIMARY KEY, name text, flag ") +
                          (pg ? "boolean" : "numeric") + ", at " +
                          (pg ? "timestamptz" : "datetime") + ", n bigint)"));
    // PostgreSQL quotes this index name in its conflict message, which a test below compares in
    // full; SQLite names the table and column instead.
    ASSERT_TRUE(db_->exec("CREATE UNIQUE INDEX idx_items_name ON items (name)"));
    log_.clear();
  }

  testing::CapturedLog log_;
};

TEST_P(DatabaseTest, RoundTripsBoundValues) {
  const core::Instant at = core::now();
  // Mixes both quote characters, both placeholder styles, the LIKE wildcards, a backslash and
  // non-ASCII letters, so any quoting, placeholder rewriting or re-encoding of the value would
  // show as a difference.
  const std::string tricky = "it's \"quoted\" ? $1 %_ \\ ünï";
  // The 7200 is an offset of two hours in seconds. It may change how the time is written down, but
  // the instant read back must still equal the one bound.
  ASSERT_TRUE(db_->exec("INSERT INTO items (id, name, flag, at, n) VALUES (?, ?, ?, ?, ?)",
                        {"a", tricky, true, Time{at, 7200}, std::int64_t{-5}}));
  ASSERT_TRUE(db_->exec("INSERT INTO items (id, name, flag, at, n) VALUES (?, ?, ?, ?, ?)",
                        {"b", "", false, Null{}, Null{}}));
  auto rows = db_->query("SELECT id, name, flag, at, n FROM items ORDER BY id");
  ASSERT_TRUE(rows) << rows.error().text();
  ASSERT_EQ(rows->rows.size(), 2u);
  const Row& a = rows->rows[0];
  EXPECT_EQ(a.text(1), tricky);
  EXPECT_TRUE(a.boolean(2));
  // PostgreSQL keeps microseconds (rounded); SQLite's text keeps nanoseconds.
  const auto precision = db_->dialect() == Dialect::kPostgres ? 1us : 1ns;
  // Rounding to microseconds moves a value by at most half of one, so the strict 1us bound holds
  // on PostgreSQL; the 1ns bound on SQLite leaves no room for even one nanosecond.
  EXPECT_LT(std::chrono::abs(a.instant(3) - at), precision);
  EXPECT_EQ(a.integer(4), -5);
  const Row& b = rows->rows[1];
  EXPECT_FALSE(b.is_null(1)) << "an empty text stays an empty text";
  EXPECT_EQ(b.text(1), "");
  EXPECT_FALSE(b.boolean(2));
  EXPECT_TRUE(b.is_null(3));
  // A NULL time reads as the default Instant, which is also the value of a real 1970 epoch time,
  // so only is_null can tell the two apart.
  EXPECT_EQ(b.instant(3), core::Instant{});
}

TEST_P(DatabaseTest, StoredFormsOnSqlite) {
  if (GetParam() != Backend::kSqlite) GTEST_SKIP() << "SQLite stored forms only";
  // 1797735117 seconds are 20807 days and 10317 seconds, which is 2026-12-20 02:51:57 UTC. The
  // 3600 second offset below makes the stored local time 03:51:57+01:00, and the 250ms are written
  // as .25 without the trailing zero.
  const core::Instant at = core::Instant{} + std::chrono::seconds(1797735117) + 250ms;
  ASSERT_TRUE(
      db_->exec("INSERT INTO items (id, flag, at) VALUES (?, ?, ?)", {"a", true, Time{at, 3600}}));
  auto row = db_->first("SELECT typeof(flag), flag, typeof(at), at FROM items");
  // first() has two layers: the outer result is false when the statement fails, the inner optional
  // is empty when no row matched. Both must hold before the row is read.
  ASSERT_TRUE(row && *row);
  EXPECT_EQ((*row)->text(0), "integer");
  EXPECT_EQ((*row)->integer(1), 1);
  EXPECT_EQ((*row)->text(2), "text");
  EXPECT_EQ((*row)->text(3), "2026-12-20 03:51:57.25+01:00");
}

TEST_P(DatabaseTest, UniqueConflictIsTheClientsErrorAndChangesNothing) {
  ASSERT_TRUE(db_->exec("INSERT INTO items (id, name) VALUES (?, ?)", {"a", "x"}));
  // The id is new and only the name repeats, so the conflict comes from the index and not from the
  // primary key.
  auto dup = db_->exec("INSERT INTO items (id, name) VALUES (?, ?)", {"b", "x"});
  ASSERT_FALSE(dup);
  if (GetParam() == Backend::kSqlite) {
    EXPECT_EQ(dup.error().text(), "UNIQUE constraint failed: items.name");
  } else {
    EXPECT_EQ(dup.error().text(),
              "ERROR: duplicate key value violates unique constraint \"idx_items_name\" "
              "(SQLSTATE 23505)");
  }
  EXPECT_TRUE(is_unique_violation(dup.error()));
  // Here the name is new and the id repeats. SQLite gives primary key conflicts a different
  // extended error code from other unique conflicts, so is_unique_violation has to recognise both.
  auto dup_key = db_->exec("INSERT INTO items (id, name) VALUES (?, ?)", {"a", "y"});
  ASSERT_FALSE(dup_key);
  EXPECT_TRUE(is_unique_violation(dup_key.error())) << dup_key.error().text();
  // Other failures are not conflicts.
  auto syntax = db_->exec("INSERT INTO no_such_table (id) VALUES (?)", {"c"});
  ASSERT_FALSE(syntax);
  EXPECT_FALSE(is_unique_violation(syntax.error())) << syntax.error().text();
  // Three inserts failed after the first one succeeded, so exactly one row may remain.
  auto count = db_->first("SELECT count(*) FROM items");
  ASSERT_TRUE(count && *count);
  EXPECT_EQ((*count)->integer(0), 1);
  // The failure is logged with the statement and its values.
  EXPECT_NE(log_.text().find(dup.error().text()), std::string::npos) << log_.text();
}

TEST_P(DatabaseTest, ValuesNeverBecomeSql) {
  // Spliced into the statement, this would close the string literal, end the INSERT, drop the
  // table and comment out the rest.
  const std::string hostile = "x'); DROP TABLE items; --";
  ASSERT_TRUE(db_->exec("INSERT INTO items (id, name) VALUES (?, ?)", {"a", hostile}));
  auto row = db_->first("SELECT name FROM items WHERE name = ?", {hostile});
  ASSERT_TRUE(row && *row);
  EXPECT_EQ((*row)->text(0), hostile);
}

TEST_P(DatabaseTest, TextWithANulByteIsNeverCut) {
  // This name is exactly what remains of the value below when it is cut at its NUL, so a shortened
  // lookup would find this row.
  ASSERT_TRUE(db_->exec("INSERT INTO items (id, name) VALUES (?, ?)", {"a", "ab"}));
  // The explicit length is needed: built from the literal alone, the string would stop at the NUL
  // and hold just "ab".
  const std::string with_nul("ab\0cd", 5);
  // A lookup must not match the value before the NUL.
  auto found = db_->first("SELECT id FROM items WHERE name = ?", {with_nul});
  // Passes on an error as well as on an empty result, since PostgreSQL may refuse the parameter
  // outright.
  EXPECT_FALSE(found && found->has_value());
  // Stored whole (SQLite) or refused (PostgreSQL keeps no NUL in text), never shortened.
  auto ins = db_->exec("INSERT INTO items (id, name) VALUES (?, ?)", {"b", with_nul});
  auto row = db_->first("SELECT name FROM items WHERE id = ?", {"b"});
  ASSERT_TRUE(row);
  if (GetParam() == Backend::kSqlite) {
    ASSERT_TRUE(ins) << ins.error().text();
    ASSERT_TRUE(row->has_value());
    EXPECT_EQ((*row)->text(0), with_nul);
  } else {
    ASSERT_FALSE(ins);
    EXPECT_NE(ins.error().text().find("0x00"), std::string::npos) << ins.error().text();
    EXPECT_FALSE(row->has_value());
  }
}

TEST_P(DatabaseTest, FirstReportsNoRowAndLogsRecordNotFound) {
  auto row = db_->first("SELECT id FROM items WHERE id = ?", {"missing"});
  // Finding nothing is a success with an empty optional, even though the log records it as "record
  // not found".
  ASSERT_TRUE(row);
  EXPECT_FALSE(row->has_value());
  EXPECT_NE(log_.text().find("record not found"), std::string::npos);
  EXPECT_NE(log_.text().find("WHERE id = "), std::string::npos);
}

TEST_P(DatabaseTest, ExecCountsChangedRows) {
  ASSERT_TRUE(db_->exec("INSERT INTO items (id, name) VALUES (?, ?)", {"a", "1"}));
  ASSERT_TRUE(db_->exec("INSERT INTO items (id, name) VALUES (?, ?)", {"b", "2"}));
  // value_or(-1) turns a failed statement into a number that no row count can equal, so an error
  // cannot pass for a count, not even for the 0 expected below.
  EXPECT_EQ(db_->exec("UPDATE items SET n = ?", {std::int64_t{1}}).value_or(-1), 2);
  EXPECT_EQ(db_->exec("DELETE FROM items WHERE id = ?", {"nobody"}).value_or(-1), 0);
}

TEST_P(DatabaseTest, TransactionRollsBackOnFailure) {
  auto st = db_->transaction([](Session& s) -> core::Status {
    if (auto r = s.exec("INSERT INTO items (id, name) VALUES (?, ?)", {"a", "1"}); !r) {
      return core::fail(r.error());
    }
    // The insert has already succeeded at this point, so the empty table checked below can only
    // come from the rollback that a failed status triggers.
    return core::fail("stop");
  });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "stop");
  auto count = db_->first("SELECT count(*) FROM items");
  EXPECT_EQ((*count)->integer(0), 0);
}

TEST_P(DatabaseTest, PoolServesManyThreadsAtOnce) {
  auto db = test_->open_again(nullptr, 4);
  ASSERT_TRUE(db) << db.error().text();
  // Sixteen threads share four connections, so callers have to wait their turn. Ids of the form
  // thread-index, such as "3-7", never repeat, which keeps the unique index out of the way and
  // makes 16 × 20 = 320 rows the only right total.
  constexpr int kThreads = 16, kPerThread = 20;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is copied because the loop changes it while the threads run; what is captured by reference
    // outlives them, as they are joined before the test ends.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        const std::string id = std::to_string(t) + "-" + std::to_string(i);
        if (!(*db)->exec("INSERT INTO items (id, name) VALUES (?, ?)", {id, id})) ++failures;
        // The insert and this lookup may run on different pooled connections, so the row must
        // already be committed when exec returns.
        auto row = (*db)->first("SELECT name FROM items WHERE id = ?", {id});
        if (!row || !*row || (*row)->text(0) != id) ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  auto count = db_->first("SELECT count(*) FROM items");
  EXPECT_EQ((*count)->integer(0), kThreads * kPerThread);
}

// A caller waits a bounded time for a pooled connection: when every connection is held (a
// stalled server), the statement fails instead of holding its thread for ever; once one comes
// back, statements run again.
TEST_P(DatabaseTest, AWaitForAPooledConnectionIsBounded) {
  auto db = test_->open_again(nullptr, 1);
  ASSERT_TRUE(db) << db.error().text();
  // Starts as a success, so the ASSERT_FALSE below also fails if the transaction body never ran.
  core::Result<std::int64_t> waited = 0;
  auto st = (*db)->transaction([&](Session& s) -> core::Status {
    (void)s.exec("INSERT INTO items (id) VALUES ('held')");
    // Goes through the pool and not through s. The only connection is held by this same thread
    // until the body returns, so nothing can free it during the wait and only the time limit ends
    // the call.
    waited = (*db)->exec("INSERT INTO items (id) VALUES ('waiting')");
    return {};
  });
  ASSERT_TRUE(st) << st.error().text();
  ASSERT_FALSE(waited) << "a second connection was handed out past the pool's limit";
  EXPECT_EQ(waited.error().text(), "sql: no pooled connection free within 2000 ms");
  EXPECT_TRUE((*db)->exec("INSERT INTO items (id) VALUES ('later')"));
}

TEST_P(DatabaseTest, BusySqliteWaitsThenFailsWithSqlitesError) {
  if (GetParam() != Backend::kSqlite) GTEST_SKIP() << "SQLite locking only";
  SqliteOptions options;
  options.path = test_->sqlite_path();
  // Kept short because the blocked write waits this long before SQLite gives up.
  options.busy_timeout = 100ms;
  auto other = open_sqlite(options, testing::quiet_logger());
  ASSERT_TRUE(other);
  core::Result<std::int64_t> blocked = 0;
  auto st = db_->transaction([&](Session& s) -> core::Status {
    (void)s.exec("INSERT INTO items (id) VALUES ('held')");
    // The insert before this holds SQLite's single write lock until the transaction ends, so this
    // write from another handle on the same file can only time out.
    blocked = (*other)->exec("INSERT INTO items (id) VALUES (?)", {"waiting"});
    return {};
  });
  ASSERT_TRUE(st) << st.error().text();
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().text(), "database is locked");
  // Once the lock is gone the same handle writes again.
  EXPECT_TRUE((*other)->exec("INSERT INTO items (id) VALUES (?)", {"later"}));
}

TEST_P(DatabaseTest, PostgresTypesOutsideTheDecoderAreRefusedNeverRawBytes) {
  if (GetParam() != Backend::kPostgres) GTEST_SKIP() << "PostgreSQL result types only";
  // Some values change on the way: char(3) pads 'ab' to "ab ", and the uuid comes back in lower
  // case. 4000000000 does not fit a signed 32-bit integer, so the oid must be read as unsigned.
  auto row = db_->first(
      "SELECT 'v'::varchar, 'ab'::char(3), 'n'::name, '{\"a\": 1}'::json, "
      "'00000000-0000-4000-8000-0000000000AB'::uuid, 'by'::bytea, 4000000000::oid, 'c'::\"char\"");
  ASSERT_TRUE(row && *row) << (row ? "" : row.error().text());
  const std::vector<std::string> texts = {
      "v", "ab ", "n", "{\"a\": 1}", "00000000-0000-4000-8000-0000000000ab", "by"};
  for (std::size_t i = 0; i < texts.size(); ++i) EXPECT_EQ((*row)->text(i), texts[i]) << i;
  EXPECT_EQ((*row)->integer(6), 4000000000);
  EXPECT_EQ((*row)->text(7), "c");
  // Each column is named n so that one error prefix fits them. The last query returns no rows and
  // must still fail, so the refusal has to come from the column's type and not from decoding a
  // value.
  for (const char* sql : {"SELECT 1.5::numeric AS n", "SELECT DATE '2026-12-20' AS n",
                          "SELECT ARRAY[1, 2] AS n", "SELECT '{}'::jsonb AS n",
                          "SELECT interval '1 day' AS n", "SELECT 1.5::numeric AS n WHERE false"}) {
    auto r = db_->query(sql);
    ASSERT_FALSE(r) << sql << " decoded as " << (r && !r->rows.empty() ? r->rows[0].text(0) : "");
    EXPECT_TRUE(r.error().text().starts_with("postgres: column \"n\" has type oid "))
        << r.error().text();
  }
  // A cast to text reads any of them.
  auto cast = db_->first("SELECT 1.5::numeric::text");
  ASSERT_TRUE(cast && *cast);
  EXPECT_EQ((*cast)->text(0), "1.5");
}

TEST_P(DatabaseTest, LostPostgresConnectionFailsOnceThenThePoolRecovers) {
  if (GetParam() != Backend::kPostgres) GTEST_SKIP() << "PostgreSQL connections only";
  // With a pool of one, the pid read here belongs to the same connection that the failing query
  // uses later.
  auto db = test_->open_again(nullptr, 1);
  ASSERT_TRUE(db);
  auto pid = (*db)->first("SELECT pg_backend_pid()");
  ASSERT_TRUE(pid && *pid);
  // The timeout makes the call wait until the backend has really gone.
  auto killed = db_->first("SELECT pg_terminate_backend(?::int, 10000)", {(*pid)->integer(0)});
  ASSERT_TRUE(killed && *killed) << (killed ? "" : killed.error().text());
  ASSERT_TRUE((*killed)->boolean(0));
  // The backend was ended through db_, a different handle. The error must reach the caller: a
  // silent retry on a new connection would make this query succeed.
  auto lost = (*db)->query("SELECT 1");
  EXPECT_FALSE(lost) << "the statement on the terminated connection fails";
  auto again = (*db)->first("SELECT pg_backend_pid()");
  ASSERT_TRUE(again && *again) << (again ? "" : again.error().text());
  // A different backend pid shows that the pool opened a new connection in place of the dead one.
  EXPECT_NE((*again)->integer(0), (*pid)->integer(0));
}

// The statements of one on_one_connection call share a connection (a temporary table is seen
// only by the connection that made it) while other callers get other connections, each
// statement still commits on its own, and the connection goes back to the pool afterwards.
TEST_P(DatabaseTest, OneConnectionForASequenceOfStatements) {
  auto db = test_->open_again(nullptr, 2);
  ASSERT_TRUE(db) << db.error().text();
  // Both catalogues show only the asking connection's own temporary objects, so the count tells
  // which connection ran the probe.
  const std::string probe =
      GetParam() == Backend::kSqlite
          ? "SELECT count(*) FROM sqlite_temp_master WHERE name = 'scratch'"
          : "SELECT count(*) FROM pg_class WHERE relname = 'scratch' AND "
            "relnamespace = pg_my_temp_schema()";
  const auto count = [&](Executor& on) -> std::int64_t {
    auto row = on.first(probe);
    // -1 stands for a failed probe and is also the starting value below, so neither an error nor a
    // skipped call can pass for the expected 0 or 1.
    return row && *row ? (*row)->integer(0) : -1;
  };
  std::int64_t in_sequence = -1, beside = -1;
  auto done = (*db)->on_one_connection([&](Executor& conn) -> core::Status {
    if (auto r = conn.exec("CREATE TEMP TABLE scratch (n bigint)"); !r) return core::fail(r.error());
    if (auto r = conn.exec("INSERT INTO items (id) VALUES (?)", {"committed"}); !r) {
      return core::fail(r.error());
    }
    beside = count(**db);  // the other pooled connection
    in_sequence = count(conn);
    return {};
  });
  ASSERT_TRUE(done) << done.error().text();
  EXPECT_EQ(in_sequence, 1);
  EXPECT_EQ(beside, 0);
  // Seen from another handle: the write committed on its own.
  auto other = db_->first("SELECT id FROM items WHERE id = ?", {"committed"});
  ASSERT_TRUE(other && *other);
  // Both pooled connections are free again: two callers can each hold one at once.
  auto held = (*db)->on_one_connection([&](Executor& a) -> core::Status {
    if (auto r = a.query("SELECT 1"); !r) return core::fail(r.error());
    // Nested inside the first hold, this needs the second of the two connections. Had the earlier
    // call kept one, the pool would have none left to give here.
    return (*db)->on_one_connection([&](Executor& b) -> core::Status {
      if (auto r = b.query("SELECT 1"); !r) return core::fail(r.error());
      return {};
    });
  });
  EXPECT_TRUE(held) << held.error().text();
}

TEST(OpenDatabase, FailureIsLoggedAndReturnedUnchanged) {
  testing::CapturedLog log;
  // Nothing normally listens on port 1 of the loopback address, so the connection is refused at
  // once; connect_timeout limits the wait to about two seconds otherwise.
  auto db =
      open_postgres(PostgresOptions{"host=127.0.0.1 port=1 connect_timeout=2", 1}, log.logger());
  ASSERT_FALSE(db);
  EXPECT_NE(db.error().text().find("127.0.0.1"), std::string::npos) << db.error().text();
  // The "failed to initialize database" prefix belongs to the log entry alone; the text after it
  // must be exactly the error that the caller received.
  EXPECT_NE(
      log.text().find("[error] failed to initialize database, got error " + db.error().text()),
      std::string::npos)
      << log.text();
}

// Parameterised tests run only through an instantiation like this one, which supplies the values
// that GetParam returns and the name suffix for each backend.
INSTANTIATE_TEST_SUITE_P(Backends, DatabaseTest, testing::both_backends(),
                         testing::backend_param_name);

}  // namespace
}  // namespace halvora::sql
