// What the SQL log shows of account operations: never a password hash, and never a line that
// an address typed into a form could forge. Both backends, at the level of each environment.
#include <gtest/gtest.h>

#include <regex>

#include "lib/sql/testing/capture_log.h"
#include "src/db/db_internal.h"
#include "src/db/seed.h"
#include "src/services/auth_service.h"
#include "src/services/service_fixture.h"

namespace halvora::services {
namespace {

namespace fs = std::filesystem;
using testing::ServiceDBTest;
using testing::sunk_mails;

class LogSecretsTest : public ServiceDBTest {
 protected:
  // A second handle on the test database whose SQL log is kept in memory, at the level that
  // the environment `env` selects.
  db::Handle logged(const std::string& env) {
    log_.emplace(db::detail::newLogger(env)->level());
    // A small PostgreSQL pool; an SQLite handle of the default size.
    auto h = test_->open_again(log_->logger(), GetParam() == testing::Backend::kPostgres ? 4 : 16);
    EXPECT_TRUE(h) << h.error().text();
    return h ? *h : nullptr;
  }

  std::shared_ptr<const AuthService> service(db::Handle handle) {
    auto cfg = std::make_shared<config::Config>();
    cfg->AppName = "Halvora";
    cfg->Env = "develop";  // mail into the sink, whatever the log level
    cfg->BaseURL = "http://localhost:8080";
    cfg->EmailSinkDir = (root_ / "sink").string();
    auto svc = NewAuthService(std::move(handle), cfg);
    EXPECT_TRUE(svc) << svc.error().text();
    return svc ? *svc : nullptr;
  }

  std::string last_token() {
    auto mails = sunk_mails(root_ / "sink");
    std::smatch m;
    if (mails.empty() || !std::regex_search(mails.back().text, m, std::regex("token=([\\w-]+)"))) {
      return "";
    }
    return m[1];
  }

  std::optional<sql::testing::CapturedLog> log_;
};

TEST_P(LogSecretsTest, PasswordHashesNeverReachTheLog) {
  for (const std::string env : {"develop", "prod"}) {
    SCOPED_TRACE(env);
    for (const char* table :
         {"user_properties", "email_verification_tokens", "password_reset_tokens", "users"}) {
      ASSERT_TRUE(db_->exec(std::string("DELETE FROM ") + table));
    }
    fs::remove_all(root_ / "sink");
    auto handle = logged(env);
    ASSERT_TRUE(handle);
    auto svc = service(handle);
    ASSERT_TRUE(svc);

    // Sign-up, verification, reset and the seed each write a hash.
    ASSERT_TRUE(svc->Signup(core::Cancellation(), "anna@example.com", "first secret"));
    ASSERT_TRUE(svc->VerifyEmail(last_token()));
    ASSERT_TRUE(svc->ForgotPassword(core::Cancellation(), "anna@example.com"));
    ASSERT_TRUE(svc->ResetPassword(last_token(), "second secret"));
    ASSERT_TRUE(db::Seed(*handle, "tulipfox"));
    // A failing insert is logged at every level, with its values.
    models::User dup;
    dup.Email = "anna@example.com";
    dup.PasswordHash = "$2a$10$thisHashMustNotBeLoggedXXXXXXXXXXXXXXXXXXXXXXXXXXXXXX";
    ASSERT_FALSE(repo::NewUserRepo(handle).Create(dup));

    const std::string text = log_->text();
    EXPECT_EQ(text.find("$2a$"), std::string::npos) << text;
    // The failed statement is still there whole: its text, its other values, the marker.
    const char quote = GetParam() == testing::Backend::kPostgres ? '\'' : '"';
    const std::string email = std::string(1, quote) + "anna@example.com" + quote;
    EXPECT_NE(text.find("[rows:-] INSERT INTO \"users\""), std::string::npos) << text;
    EXPECT_NE(text.find(email + ",[REDACTED],false,"), std::string::npos) << text;
    if (env == "develop") {
      // Sign-up and seed inserts, the reset's update: all logged, none with its hash.
      EXPECT_NE(text.find("SET \"password_hash\"=[REDACTED],\"updated_at\"="), std::string::npos)
          << text;
      EXPECT_NE(
          text.find(std::string(1, quote) + "admin@example.com" + quote + ",[REDACTED],true,"),
          std::string::npos)
          << text;
    }
    // Only the log hides the hash: the stored one still logs the user in.
    ASSERT_TRUE(svc->Login("anna@example.com", "second secret"));
  }
}

TEST_P(LogSecretsTest, AnAddressTypedAtLoginCannotForgeLogLines) {
  const std::string forged = "2026/12/20 10:00:00 /app/src/services/auth_service.cpp:1";
  // Login lower-cases the address, so the forgery is written in lower case.
  const std::string email = "x@y\r\n" + forged + "\n\x1b]0;pwned\x07\x7f\t" + "[rows:1] select 1";
  for (const std::string env : {"develop", "prod"}) {
    SCOPED_TRACE(env);
    auto handle = logged(env);
    ASSERT_TRUE(handle);
    auto st = service(handle)->Login(email, "whatever");
    ASSERT_FALSE(st);
    EXPECT_TRUE(core::is(st.error(), ErrInvalidCredentials)) << st.error().text();

    // The lookup is logged (as "record not found" in prod too), its value on the one line.
    const std::string text = log_->text();
    EXPECT_NE(text.find("record not found\n"), std::string::npos) << text;
    EXPECT_NE(
        text.find("x@y\\x0d\\x0a" + forged + "\\x0a\\x1b]0;pwned\\x07\\x7f\\x09[rows:1] select 1"),
        std::string::npos)
        << text;
    EXPECT_EQ(text.find("\n" + forged), std::string::npos) << text;
    EXPECT_EQ(text.find('\x1b'), std::string::npos);
    EXPECT_EQ(text.find('\x7f'), std::string::npos);
    // Each entry is exactly two lines: "\r\n", the stamp and location, then the statement.
    std::size_t entries = 0;
    for (std::size_t at = text.find("\r\n"); at != std::string::npos;
         at = text.find("\r\n", at + 2)) {
      ++entries;
    }
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 3 * static_cast<long>(entries));
  }
}

TEST_P(LogSecretsTest, StoredValuesKeepTheirControlCharacters) {
  auto handle = logged("develop");
  ASSERT_TRUE(handle);
  models::User u;
  u.Name = "Anna\r\n\x1b[31mRossi\t\x7f";
  u.Email = "anna@example.com";
  u.PasswordHash = "h";
  ASSERT_TRUE(repo::NewUserRepo(handle).Create(u));
  auto found = repo::NewUserRepo(handle).FindByEmail("anna@example.com");
  ASSERT_TRUE(found && *found);
  EXPECT_EQ((*found)->Name, u.Name);
  EXPECT_NE(log_->text().find("Anna\\x0d\\x0a\\x1b[31mRossi\\x09\\x7f"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Backends, LogSecretsTest, testing::both_backends(),
                         testing::backend_param_name);

}  // namespace
}  // namespace halvora::services
