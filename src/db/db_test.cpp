/*
 * Exercises Open and its helpers against real files in temporary directories, plus one PostgreSQL
 * connection attempt that is expected to fail. The SQLite cases cover which directories and files
 * appear, with what permissions, and which unusable files are refused already at opening. Error
 * texts are mostly compared in full, so rewording a message in the database code breaks these
 * tests.
 */
#include "src/db/db.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "lib/core/testing/temp_dir.h"
#include "src/db/db_internal.h"

namespace halvora::db {
namespace {

using namespace detail;

namespace fs = std::filesystem;

using core::testing::TempDir;

config::Config sqlite_config(const std::string& path) {
  config::Config cfg;
  cfg.Env = "prod";
  cfg.DBDriver = "sqlite";
  cfg.SQLitePath = path;
  return cfg;
}

TEST(Open, RejectsMissingConfigAndUnknownDrivers) {
  auto none = Open(nullptr);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text(), "config is nil");
  config::Config cfg = sqlite_config("x.db");
  // Only the letter case differs from the accepted name, which pins the exact comparison. The path
  // is never used, because the driver is rejected first.
  cfg.DBDriver = "SQLite";
  auto odd = Open(&cfg);
  ASSERT_FALSE(odd);
  EXPECT_EQ(odd.error().text(), "unsupported db driver: SQLite");
}

TEST(Open, CreatesTheSqliteDirectoryAndFile) {
  TempDir tmp;
  const fs::path file = tmp.path() / "data" / "nested" / "app.sqlite3";
  config::Config cfg = sqlite_config(file.string());
  auto db = Open(&cfg);
  ASSERT_TRUE(db) << db.error().text();
  EXPECT_TRUE(fs::exists(file));
  struct stat st {};
  ASSERT_EQ(::stat((tmp.path() / "data").c_str(), &st), 0);
  // The umask can only be read by setting it, so it is set to 0 and put back at once. With a umask
  // of 022 the expected mode is 0755, with 077 it is 0700.
  const mode_t umask_now = ::umask(0);
  ::umask(umask_now);
  EXPECT_EQ(st.st_mode & 0777, 0755 & ~umask_now);
}

// Gives 0 when the file cannot be examined, which matches none of the modes expected below.
mode_t file_mode(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? st.st_mode & 0777 : 0;
}

TEST(Open, ANewSqliteFileIsTheOwnersOnly) {
  TempDir tmp;
  const fs::path file = tmp.path() / "app.sqlite3";
  config::Config cfg = sqlite_config(file.string());
  auto db = Open(&cfg);
  ASSERT_TRUE(db) << db.error().text();
  ASSERT_TRUE((*db)->exec("CREATE TABLE t (secret text)"));
  ASSERT_TRUE((*db)->exec("INSERT INTO t VALUES ('$2a$10$...')"));
  EXPECT_EQ(file_mode(file), 0600u);
  // The write-ahead log and shared memory files hold database content too, so they need the same
  // mode; they are checked only if present, since the journal mode decides whether they exist.
  for (const char* suffix : {"-wal", "-shm"}) {
    const fs::path side = file.string() + suffix;
    if (fs::exists(side)) {
      EXPECT_EQ(file_mode(side), 0600u) << suffix;
    }
  }
  // Also through a "file:" URI.
  const fs::path uri_file = tmp.path() / "uri.sqlite3";
  config::Config uri = sqlite_config("file:" + uri_file.string() + "?cache=private");
  auto by_uri = Open(&uri);
  ASSERT_TRUE(by_uri) << by_uri.error().text();
  EXPECT_EQ(file_mode(uri_file), 0600u);
  // An existing file keeps the mode its owner gave it.
  const fs::path shared = tmp.path() / "shared.sqlite3";
  { std::ofstream(shared) << ""; }
  // 0640 differs from the 0600 of a new file, so a mode forced on every open would show here.
  fs::permissions(shared, static_cast<fs::perms>(0640));
  config::Config existing = sqlite_config(shared.string());
  ASSERT_TRUE(Open(&existing));
  EXPECT_EQ(file_mode(shared), 0640u);
}

TEST(Open, UnusableSqliteFilesFailAtOpenNotOnTheFirstWrite) {
  TempDir tmp;
  // 4096 bytes of text are enough for SQLite to read a header and find it wrong; an empty file
  // would count as a new database.
  const fs::path garbage = tmp.path() / "notes.txt";
  { std::ofstream(garbage) << std::string(4096, 'x'); }
  const fs::path good = tmp.path() / "good.sqlite3";
  {
    // A real database is made first, in its own block, so that this handle is gone before the
    // cases below open the file again.
    config::Config make = sqlite_config(good.string());
    auto db = Open(&make);
    ASSERT_TRUE(db && (*db)->exec("CREATE TABLE t (a text)"));
  }
  struct Case {
    const char* label;
    std::string path;
    std::string error;
  } cases[] = {
      {"not a database", garbage.string(), "file is not a database"},
      {"read-only open", "file:" + good.string() + "?mode=ro",
       "attempt to write a readonly database"},
  };
  for (const auto& c : cases) {
    config::Config cfg = sqlite_config(c.path);
    auto db = Open(&cfg);
    ASSERT_FALSE(db) << c.label;
    EXPECT_EQ(db.error().text(), c.error) << c.label;
  }
  // A file its user may not write (root may write anything).
  if (::geteuid() != 0) {
    // Mode 0444 denies writing to the owner as well, giving the same error as the "mode=ro" case
    // through file permissions instead of a URI option.
    fs::permissions(good, static_cast<fs::perms>(0444));
    config::Config cfg = sqlite_config(good.string());
    auto db = Open(&cfg);
    ASSERT_FALSE(db);
    EXPECT_EQ(db.error().text(), "attempt to write a readonly database");
  }
}

TEST(Open, UnusableDirectoryFailsWithItsContext) {
  TempDir tmp;
  const fs::path blocker = tmp.path() / "file";
  { std::ofstream(blocker) << "x"; }
  // The parent "file" is a regular file, so no directory can be made beneath it, and the message
  // names that blocking path.
  config::Config cfg = sqlite_config((blocker / "db" / "app.sqlite3").string());
  auto db = Open(&cfg);
  ASSERT_FALSE(db);
  EXPECT_EQ(db.error().text(),
            "prepare sqlite dir: mkdir " + blocker.string() + ": Not a directory");
}

TEST(EnsureSQLiteDir, PathWithoutDirectoryCreatesNothing) {
  for (const char* path : {"app.sqlite3", "./app.sqlite3", ":memory:"}) {
    EXPECT_TRUE(ensureSQLiteDir(path)) << path;
  }
  EXPECT_FALSE(fs::exists("app.sqlite3"));
}

TEST(Open, UnreachablePostgresIsTheClientsError) {
  config::Config cfg;
  cfg.Env = "prod";
  cfg.DBDriver = "postgres";
  // Port 1 normally has no listener, and the two second timeout bounds the wait. Only the host is
  // looked for in the error, since the rest of the wording belongs to the client library.
  cfg.PostgresDSN = "host=127.0.0.1 port=1 user=nobody dbname=none connect_timeout=2";
  auto db = Open(&cfg);
  ASSERT_FALSE(db);
  EXPECT_NE(db.error().text().find("127.0.0.1"), std::string::npos) << db.error().text();
}

TEST(NewLogger, DevelopTracesEveryStatement) {
  EXPECT_EQ(newLogger("develop")->level(), sql::LogLevel::kInfo);
  EXPECT_EQ(newLogger("prod")->level(), sql::LogLevel::kWarn);
  EXPECT_EQ(newLogger("Develop")->level(), sql::LogLevel::kWarn);
}

}  // namespace
}  // namespace halvora::db
