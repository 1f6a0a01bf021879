// A fresh, migrated database for each service test (an SQLite file of its own, or a schema of
// its own on the server that tests/pg/with_postgres.sh starts), opened as the application
// opens it, and a scratch directory. Also reads the mails that the file sink wrote.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "lib/core/testing/temp_dir.h"
#include "lib/sql/testing/backend.h"
#include "src/config/config.h"
#include "src/db/db.h"
#include "src/db/migrate.h"

namespace halvora::services::testing {

namespace fs = std::filesystem;

using sql::testing::Backend;

class ServiceDBTest : public ::testing::TestWithParam<Backend> {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.error()) << dir_.error().message();
    root_ = dir_.path();
    auto test = sql::testing::TestDatabase::create(GetParam());
    ASSERT_TRUE(test) << test.error().text();
    test_ = std::move(*test);

    config::Config dbcfg;
    dbcfg.Env = "prod";  // the SQL log then shows only failures
    if (GetParam() == Backend::postgres) {
      dbcfg.DBDriver = "postgres";
      dbcfg.PostgresDSN = test_->dsn();
    } else {
      dbcfg.DBDriver = "sqlite";
      dbcfg.SQLitePath = test_->sqlite_path();
    }
    auto handle = db::Open(&dbcfg);
    ASSERT_TRUE(handle) << handle.error().text();
    db_ = *handle;
    auto migrated = db::Migrate(*db_);
    ASSERT_TRUE(migrated) << migrated.error().text();
  }

  std::int64_t count(const std::string& table) {
    auto rows = db_->query("SELECT COUNT(*) FROM " + table);
    EXPECT_TRUE(rows) << rows.error().text();
    return rows ? rows->rows.at(0).integer(0) : -1;
  }

  core::testing::TempDir dir_{"svc"};
  std::unique_ptr<sql::testing::TestDatabase> test_;
  fs::path root_;
  db::Handle db_;  // released before test_ drops the database
};

// The mails in a sink directory, oldest first: the ".eml" summary and the two bodies.
struct SunkMail {
  std::string eml;
  std::string text;
  std::string html;
};

inline std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline std::vector<SunkMail> sunk_mails(const fs::path& dir) {
  std::vector<fs::path> emls;
  if (fs::exists(dir)) {
    for (const auto& e : fs::directory_iterator(dir)) {
      if (e.path().extension() == ".eml") emls.push_back(e.path());
    }
  }
  std::sort(emls.begin(), emls.end());
  std::vector<SunkMail> out;
  for (const auto& p : emls) {
    fs::path stem = p;
    stem.replace_extension();
    out.push_back({slurp(p), slurp(stem.string() + ".txt"), slurp(stem.string() + ".html")});
  }
  return out;
}

// Both backends; the PostgreSQL cases run inside tests/pg/with_postgres.sh.
inline auto backends() {
  return ::testing::Values(Backend::sqlite, Backend::postgres);
}

inline std::string backend_name(const ::testing::TestParamInfo<Backend>& info) {
  return sql::testing::backend_name(info.param);
}

}  // namespace halvora::services::testing
