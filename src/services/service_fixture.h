// A fresh, migrated database for each service test: an SQLite file of its own, or the
// PostgreSQL server that tests/pg/with_postgres.sh hands over in HALVORA_TEST_PG_DSN (emptied
// first). Also reads the mails that the file sink wrote.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "src/config/config.h"
#include "src/db/db.h"
#include "src/db/migrate.h"

namespace halvora::services::testing {

namespace fs = std::filesystem;

class ServiceDBTest : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = std::string(info->test_suite_name()) + "-" + info->name();
    for (char& c : name) {
      if (c == '/') c = '_';
    }
    root_ = fs::temp_directory_path() / ("halvora-svc-" + std::to_string(::getpid()) + "-" + name);
    fs::remove_all(root_);
    fs::create_directories(root_);

    config::Config dbcfg;
    dbcfg.Env = "prod";  // the SQL log then shows only failures
    if (GetParam() == "postgres") {
      const char* dsn = std::getenv("HALVORA_TEST_PG_DSN");
      ASSERT_TRUE(dsn != nullptr && *dsn != '\0') << "HALVORA_TEST_PG_DSN is not set";
      dbcfg.DBDriver = "postgres";
      dbcfg.PostgresDSN = dsn;
    } else {
      dbcfg.DBDriver = "sqlite";
      dbcfg.SQLitePath = (root_ / "app.db").string();
    }
    auto handle = db::Open(&dbcfg);
    ASSERT_TRUE(handle) << handle.error().text();
    db_ = *handle;
    auto migrated = db::Migrate(*db_);
    ASSERT_TRUE(migrated) << migrated.error().text();
    for (const char* table :
         {"user_properties", "email_verification_tokens", "password_reset_tokens", "users"}) {
      auto st = db_->exec(std::string("DELETE FROM ") + table);
      ASSERT_TRUE(st) << st.error().text();
    }
  }

  void TearDown() override { fs::remove_all(root_); }

  std::int64_t count(const std::string& table) {
    auto rows = db_->query("SELECT COUNT(*) FROM " + table);
    EXPECT_TRUE(rows) << rows.error().text();
    return rows ? rows->rows.at(0).integer(0) : -1;
  }

  fs::path root_;
  db::Handle db_;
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

// SQLite always; PostgreSQL when tests/pg/with_postgres.sh provides a server.
inline std::vector<std::string> backends() {
  std::vector<std::string> out = {"sqlite"};
  const char* dsn = std::getenv("HALVORA_TEST_PG_DSN");
  if (dsn != nullptr && *dsn != '\0') out.push_back("postgres");
  return out;
}

inline std::string backend_name(const ::testing::TestParamInfo<std::string>& info) {
  return info.param;
}

}  // namespace halvora::services::testing
