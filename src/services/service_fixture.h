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
#include "lib/sql/testing/backend_fixture.h"
#include "src/config/config.h"
#include "src/db/db.h"
#include "src/db/migrate.h"

namespace halvora::services::testing {

namespace fs = std::filesystem;

using sql::testing::Backend;

class ServiceDBTest : public sql::testing::BackendTest {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.error()) << dir_.error().message();
    root_ = dir_.path();
    BackendTest::SetUp();
    if (HasFatalFailure()) return;

    config::Config dbcfg;
    dbcfg.Env = "prod";  // the SQL log then shows only failures
    if (GetParam() == Backend::kPostgres) {
      dbcfg.DBDriver = "postgres";
      dbcfg.PostgresDSN = test_->dsn();
    } else {
      dbcfg.DBDriver = "sqlite";
      dbcfg.SQLitePath = test_->sqlite_path();
    }
    // The services get the handle the application would open; the fixture's own one goes.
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
  fs::path root_;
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

using sql::testing::backend_param_name;
using sql::testing::both_backends;

}  // namespace halvora::services::testing
