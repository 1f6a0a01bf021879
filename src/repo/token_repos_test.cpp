// The token repositories against both backends.
#include "src/repo/token_repos.h"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <thread>

#include "lib/sql/testing/backend_fixture.h"
#include "src/auth/tokens.h"
#include "src/db/migrate.h"

namespace halvora::repo {
namespace {

using namespace std::chrono_literals;
using sql::testing::Backend;

// Runs each test on a freshly set up database of the backend under test, brought to the current
// schema before the body starts.
class TokenRepoTest : public sql::testing::BackendTest {
 protected:
  void SetUp() override {
    BackendTest::SetUp();
    // A fatal assertion in the base only returns from the base, so without this check the
    // migration would go on with a setup that failed.
    if (HasFatalFailure()) return;
    ASSERT_TRUE(db::Migrate(*test_->db()));
  }

  // Gives -1 when the query fails or yields no row, so a broken query can't pass for an empty
  // table. The name is pasted into the SQL and must be a literal from the test.
  std::int64_t rows(const char* table) {
    auto r = test_->db()->first(std::string("SELECT count(*) FROM ") + table);
    return r && *r ? (*r)->integer(0) : -1;
  }
};

// A whole-second instant keeps PostgreSQL's microseconds and SQLite's text equal.
const core::Instant kNow = core::Instant{} + std::chrono::seconds(1797735117);

// Both token kinds share their field names and repository calls, so one body checks both. It
// returns void because the ASSERT macros need that.
template <typename Repo, typename Token>
void expiry_is_strict(const db::Handle& db) {
  Repo repo(db);
  Token token;
  token.ID = "preset";
  token.UserID = "user-1";
  token.TokenHash = auth::HashToken("plain");
  token.ExpiresAt = kNow;
  ASSERT_TRUE(repo.Create(token));
  // Create writes the stored ID and creation time back into its argument and overrides an ID set
  // by the caller.
  EXPECT_NE(token.ID, "preset");
  EXPECT_NE(token.CreatedAt, core::Instant{});
  auto before = repo.FindValidByHash(token.TokenHash, kNow - 1s);
  ASSERT_TRUE(before && *before);
  EXPECT_EQ((*before)->ID, token.ID);
  EXPECT_EQ((*before)->UserID, "user-1");
  EXPECT_EQ((*before)->ExpiresAt, kNow);
  // One microsecond is the finest step PostgreSQL stores, so this pins the last instant at which
  // the token is still valid.
  auto just_before = repo.FindValidByHash(token.TokenHash, kNow - 1us);
  EXPECT_TRUE(just_before && *just_before);
  auto at_expiry = repo.FindValidByHash(token.TokenHash, kNow);
  ASSERT_TRUE(at_expiry);
  EXPECT_FALSE(at_expiry->has_value()) << "expires_at > now is strict";
  // The trailing space gives another hash: a token is matched as it stands, without trimming.
  auto wrong = repo.FindValidByHash(auth::HashToken("plain "), kNow - 1s);
  ASSERT_TRUE(wrong);
  EXPECT_FALSE(wrong->has_value());
}

TEST_P(TokenRepoTest, ExpiryIsStrict) {
  // Both runs store the same hash in one database without a clash, because each kind has its own
  // table.
  expiry_is_strict<EmailVerificationTokenRepo, models::EmailVerificationToken>(test_->db());
  expiry_is_strict<PasswordResetTokenRepo, models::PasswordResetToken>(test_->db());
}

TEST_P(TokenRepoTest, DuplicateHashIsRefused) {
  auto repo = NewPasswordResetTokenRepo(test_->db());
  models::PasswordResetToken a{"", "u", auth::HashToken("t"), kNow, {}, {}};
  // Copied before Create, which gives each row its own ID, so the second insert can only collide
  // on the hash.
  models::PasswordResetToken b = a;
  ASSERT_TRUE(repo.Create(a));
  EXPECT_FALSE(repo.Create(b));
  EXPECT_EQ(rows("password_reset_tokens"), 1);
}

TEST_P(TokenRepoTest, DeletionsStayWithinTheirTableAndUser) {
  auto verify = NewEmailVerificationTokenRepo(test_->db());
  auto reset = NewPasswordResetTokenRepo(test_->db());
  std::vector<models::EmailVerificationToken> vs;
  for (const char* t : {"v1", "v2", "v3"}) {
    models::EmailVerificationToken tok{
        "", std::string(t) == "v3" ? "other" : "owner", auth::HashToken(t), kNow, {}, {}};
    ASSERT_TRUE(verify.Create(tok));
    // Kept after Create so that the copy holds the ID the deletion below needs.
    vs.push_back(tok);
  }
  models::PasswordResetToken r{"", "owner", auth::HashToken("r1"), kNow, {}, {}};
  ASSERT_TRUE(reset.Create(r));

  ASSERT_TRUE(verify.DeleteByID(vs[0].ID));
  EXPECT_EQ(rows("email_verification_tokens"), 2);
  EXPECT_FALSE(verify.FindValidByHash(auth::HashToken("v1"), kNow - 1h)->has_value());
  EXPECT_TRUE(verify.FindValidByHash(auth::HashToken("v2"), kNow - 1h)->has_value());

  // v1 is already gone and v3 belongs to "other", so this removes v2 alone.
  ASSERT_TRUE(verify.DeleteByUserID("owner"));
  EXPECT_EQ(rows("email_verification_tokens"), 1) << "only the other user's token is left";
  EXPECT_EQ(rows("password_reset_tokens"), 1) << "the other table is untouched";
  EXPECT_TRUE(verify.DeleteByID("no-such-id"));
  EXPECT_TRUE(reset.DeleteByUserID("nobody"));
  EXPECT_EQ(rows("password_reset_tokens"), 1);
}

TEST_P(TokenRepoTest, DeleteByIDCountsWhatItRemovedOnceAmongRacers) {
  auto repo = NewEmailVerificationTokenRepo(test_->db());
  models::EmailVerificationToken token{"", "u", auth::HashToken("t"), kNow, {}, {}};
  ASSERT_TRUE(repo.Create(token));
  constexpr int kThreads = 8;
  std::atomic<int> removed{0}, failed{0};
  // Holds every thread until the eighth arrives, so that the deletes overlap instead of running
  // one after another.
  std::latch start(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&] {
      start.arrive_and_wait();
      auto n = repo.DeleteByID(token.ID);
      if (!n) ++failed;
      // A failed delete adds nothing here and shows up in the other counter only.
      removed += n.value_or(0);
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failed.load(), 0);
  // VerifyEmail and ResetPassword rely on this count to let a single request use a token.
  EXPECT_EQ(removed.load(), 1);
  EXPECT_EQ(repo.DeleteByID(token.ID).value_or(-1), 0);
}

INSTANTIATE_TEST_SUITE_P(Backends, TokenRepoTest, sql::testing::both_backends(),
                         sql::testing::backend_param_name);

}  // namespace
}  // namespace halvora::repo
