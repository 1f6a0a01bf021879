#include "src/db/db.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "lib/core/random.h"

namespace halvora::db {
namespace {

namespace fs = std::filesystem;

class TempDir {
 public:
  TempDir() : path_(fs::temp_directory_path() / ("halvora-open-" + core::uuid_v4())) {
    fs::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ec;
    fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

config::Config sqliteConfig(const std::string& path) {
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
  config::Config cfg = sqliteConfig("x.db");
  cfg.DBDriver = "SQLite";
  auto odd = Open(&cfg);
  ASSERT_FALSE(odd);
  EXPECT_EQ(odd.error().text(), "unsupported db driver: SQLite");
}

TEST(Open, CreatesTheSqliteDirectoryAndFile) {
  TempDir tmp;
  const fs::path file = tmp.path() / "data" / "nested" / "app.sqlite3";
  config::Config cfg = sqliteConfig(file.string());
  auto db = Open(&cfg);
  ASSERT_TRUE(db) << db.error().text();
  EXPECT_TRUE(fs::exists(file));
  struct stat st {};
  ASSERT_EQ(::stat((tmp.path() / "data").c_str(), &st), 0);
  const mode_t umask_now = ::umask(0);
  ::umask(umask_now);
  EXPECT_EQ(st.st_mode & 0777, 0755 & ~umask_now);
}

TEST(Open, UnusableDirectoryFailsWithItsContext) {
  TempDir tmp;
  const fs::path blocker = tmp.path() / "file";
  { std::ofstream(blocker) << "x"; }
  config::Config cfg = sqliteConfig((blocker / "db" / "app.sqlite3").string());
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
  cfg.PostgresDSN = "host=127.0.0.1 port=1 user=nobody dbname=none connect_timeout=2";
  auto db = Open(&cfg);
  ASSERT_FALSE(db);
  EXPECT_NE(db.error().text().find("127.0.0.1"), std::string::npos) << db.error().text();
}

TEST(NewLogger, DevelopTracesEveryStatement) {
  EXPECT_EQ(newLogger("develop")->level(), sql::LogLevel::info);
  EXPECT_EQ(newLogger("prod")->level(), sql::LogLevel::warn);
  EXPECT_EQ(newLogger("Develop")->level(), sql::LogLevel::warn);
}

}  // namespace
}  // namespace halvora::db
