// The SQLite driver on the C API: one sqlite3 handle per pooled connection.
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <mutex>
#include <string>

#include "lib/sql/connection.h"
#include "lib/sql/sqlite_functions_internal.h"
#include "lib/sql/statement.h"

namespace halvora::sql {
namespace {

class SqliteConnection final : public Connection {
 public:
  explicit SqliteConnection(sqlite3* db) : db_(db) {}
  ~SqliteConnection() override { sqlite3_close_v2(db_); }

  Dialect dialect() const override { return Dialect::kSqlite; }
  bool broken() const override { return false; }

  core::Result<RunResult> run(std::string_view sql, const Params& params,
                              const RowFn& on_row) override {
    sqlite3_stmt* raw = nullptr;
    if (sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &raw, nullptr) !=
        SQLITE_OK) {
      return core::fail(sqlite3_errmsg(db_));
    }
    std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> stmt(raw, sqlite3_finalize);
    // Times are bound as text; keep those texts alive until the statement is done.
    std::vector<std::string> texts;
    texts.reserve(params.size());
    for (std::size_t i = 0; i < params.size(); ++i) {
      if (int rc = bind(raw, static_cast<int>(i + 1), params[i], texts); rc != SQLITE_OK) {
        return core::fail(sqlite3_errmsg(db_));
      }
    }
    RunResult out;
    const int ncols = sqlite3_column_count(raw);
    cells_.resize(static_cast<std::size_t>(ncols));
    for (;;) {
      int rc = sqlite3_step(raw);
      if (rc == SQLITE_DONE) break;
      if (rc != SQLITE_ROW) return core::fail(sqlite3_errmsg(db_));
      ++out.rows;
      if (!on_row) continue;
      for (int c = 0; c < ncols; ++c) read(raw, c, cells_[static_cast<std::size_t>(c)]);
      on_row(RowView(cells_));
    }
    if (ncols == 0 && is_row_changing(sql)) out.affected = sqlite3_changes64(db_);
    return out;
  }

 private:
  static int bind(sqlite3_stmt* stmt, int i, const Value& v, std::vector<std::string>& texts) {
    return std::visit(
        [&](const auto& x) -> int {
          using T = std::decay_t<decltype(x)>;
          if constexpr (std::is_same_v<T, Null>) {
            return sqlite3_bind_null(stmt, i);
          } else if constexpr (std::is_same_v<T, std::int64_t>) {
            return sqlite3_bind_int64(stmt, i, x);
          } else if constexpr (std::is_same_v<T, bool>) {
            return sqlite3_bind_int(stmt, i, x ? 1 : 0);
          } else if constexpr (std::is_same_v<T, std::string>) {
            return sqlite3_bind_text64(stmt, i, x.data(), x.size(), SQLITE_STATIC, SQLITE_UTF8);
          } else {
            const std::string& s = texts.emplace_back(format_sqlite_time(x));
            return sqlite3_bind_text64(stmt, i, s.data(), s.size(), SQLITE_STATIC, SQLITE_UTF8);
          }
        },
        v.storage());
  }

  // Texts stay in SQLite's buffer, valid until the next step.
  static void read(sqlite3_stmt* stmt, int c, CellView& cell) {
    cell.s = {};
    switch (sqlite3_column_type(stmt, c)) {
      case SQLITE_INTEGER:
        cell.kind = Cell::Kind::kInteger;
        cell.i = sqlite3_column_int64(stmt, c);
        break;
      case SQLITE_FLOAT:
        cell.kind = Cell::Kind::kReal;
        cell.d = sqlite3_column_double(stmt, c);
        break;
      case SQLITE_NULL:
        cell.kind = Cell::Kind::kNull;
        break;
      default: {
        cell.kind = Cell::Kind::kText;
        const auto* p = static_cast<const char*>(sqlite3_column_blob(stmt, c));
        if (p != nullptr) cell.s = {p, static_cast<std::size_t>(sqlite3_column_bytes(stmt, c))};
      }
    }
  }

  sqlite3* db_;
  std::vector<CellView> cells_;  // the current row, reused from row to row
};

// The largest part of a database file that is read through the memory map.
constexpr std::int64_t kMmapBytes = std::int64_t{1} << 30;

bool is_uri(std::string_view path) {
  return path.starts_with("file:");
}

// The database holds password hashes and addresses: a missing file is created for its owner
// only. SQLite's own creation would give 0644 under the usual umask, and later -wal, -shm and
// -journal files copy the database file's mode.
void create_private_file(const std::string& path) {
  if (path.empty() || path == ":memory:" || is_uri(path)) return;
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd >= 0) ::close(fd);  // any failure (it exists, no access) is SQLite's to report
}

// For a "file:" URI the path is known only once SQLite has opened it: a file still empty was
// created just now and is narrowed to its owner before anything is written to it.
void narrow_new_uri_file(sqlite3* db, const std::string& path) {
  if (!is_uri(path)) return;
  const char* file = sqlite3_db_filename(db, "main");
  struct stat st {};
  if (file == nullptr || *file == '\0' || ::stat(file, &st) != 0) return;
  if (S_ISREG(st.st_mode) && st.st_size == 0) (void)::chmod(file, 0600);
}

// Fails now, not on the first write, for a file that is no database or cannot be written.
core::Status check_usable(sqlite3* db, SqliteConnection& conn) {
  if (auto r = conn.run("SELECT count(*) FROM sqlite_master", {}, {}); !r) {
    return core::fail(r.error());
  }
  if (sqlite3_db_readonly(db, "main") == 1) return core::fail(sqlite3_errstr(SQLITE_READONLY));
  return {};
}

}  // namespace

core::Result<std::unique_ptr<Connection>> connect_sqlite(const SqliteOptions& options) {
  // SQLite's memory statistics take one process-wide mutex on every allocation, which
  // serialises otherwise independent connections; nothing here reads those statistics.
  static std::once_flag configured;
  std::call_once(configured, [] { sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0); });
  sqlite3* db = nullptr;
  const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI |
                    SQLITE_OPEN_NOMUTEX;  // the pool gives a connection to one thread at a time
  create_private_file(options.path);
  int rc = sqlite3_open_v2(options.path.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    std::string msg = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    sqlite3_close_v2(db);
    return core::fail(msg);
  }
  narrow_new_uri_file(db, options.path);
  sqlite3_extended_result_codes(db, 0);
  sqlite3_busy_timeout(db, static_cast<int>(options.busy_timeout.count()));
  auto conn = std::make_unique<SqliteConnection>(db);
  if (auto ok = check_usable(db, *conn); !ok) return core::fail(ok.error());
  // WAL lets readers proceed while one writer commits; it is a property of the file, so
  // only the first connection really switches it. A failure (a read-only medium, ":memory:")
  // leaves the default journal, which is correct, only less concurrent.
  (void)conn->run("PRAGMA journal_mode=WAL", {}, {});
  // Reads through a memory map of the file: a scan (a user search cannot use an index) then
  // costs no read call and no copy per page, and the pages are shared by every connection
  // instead of filling each connection's own page cache. Pages still in the WAL are read as
  // before; a failure keeps ordinary reads, which are correct, only slower.
  (void)conn->run("PRAGMA mmap_size=" + std::to_string(kMmapBytes), {}, {});
  // lower() and like() that give the built-ins' results at a fraction of their cost (a search
  // calls each twice per row). A failure leaves the built-ins, which are correct, only slower.
  (void)register_text_functions(db);
  return std::unique_ptr<Connection>(std::move(conn));
}

}  // namespace halvora::sql
