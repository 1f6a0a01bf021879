// Test fixture: an empty environment for every settings key and a fresh working directory.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace halvora::config::testing {

// Has to name each key that Load reads: a key left out would keep its value from the calling shell
// or an earlier test and could change the results.
inline constexpr const char* kAllKeys[] = {
    "APP_NAME",      "APP_ENV",        "APP_PORT",         "APP_BASE_URL", "APP_BUILD_HASH",
    "DB_DRIVER",     "DB_SQLITE_PATH", "DB_POSTGRES_DSN",  "DB_PG_DSN",    "CORS_ORIGINS",
    "CORS_HEADERS",  "CORS_METHODS",   "CORS_CREDENTIALS", "SESSION_KEY",  "EMAIL_SINK_DIR",
    "AUTO_MIGRATE",  "SEED_ENABLED",   "SMTP_HOST",        "SMTP_PORT",    "SMTP_USERNAME",
    "SMTP_PASSWORD", "SMTP_FROM",      "SMTP_FROM_NAME",   "SEED_PASSWORD", "SESSION_STORE",
    "REDIS_URL",     "SESSION_PREFIX"};

class CleanEnv : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* k : kAllKeys) ::unsetenv(k);
    old_ = std::filesystem::current_path();
    // mkdtemp writes the final name over the X characters, so this must be a writable array and
    // not a string literal.
    char tmpl[] = "/tmp/halvora-config-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    std::filesystem::current_path(dir_);
  }
  void TearDown() override {
    // Leaves the directory before deleting it, so the process does not stay in a removed working
    // directory.
    std::filesystem::current_path(old_);
    std::filesystem::remove_all(dir_);
  }
  // The temporary stream is destroyed at the end of the statement, which flushes and closes the
  // file before Load reads it.
  void write_dotenv(const std::string& text) { std::ofstream(dir_ / ".env") << text; }

  std::filesystem::path old_, dir_;
};

}  // namespace halvora::config::testing
