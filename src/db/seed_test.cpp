// The development seed against both backends: five accounts, idempotent by e-mail, restoring
// the seed state while keeping ids, created_at and changed preferences.
#include "src/db/seed.h"

#include <gtest/gtest.h>

#include <map>
#include <set>

#include "lib/sql/testing/backend_fixture.h"
#include "src/auth/passwords.h"
#include "src/db/migrate.h"
#include "src/db/seed_internal.h"

namespace halvora::db {
namespace {

using detail::seedUsers;

using sql::testing::Backend;

// One user row joined with its preferences. `has_props` tells a missing preferences row from one
// that holds an empty language or a false `dark`.
struct Stored {
  std::string id, name, role, hash;
  bool verified;
  core::Instant created, updated;
  std::string lang;
  bool dark;
  bool has_props;
};

class SeedTest : public sql::testing::BackendTest {
 protected:
  void SetUp() override {
    BackendTest::SetUp();
    // A fatal assertion in the base SetUp returns only from that function, so the failure has to
    // be checked here before `db_` is used.
    if (HasFatalFailure()) return;
    ASSERT_TRUE(Migrate(*db_));
  }

  // Snapshots all users, keyed by e-mail address. The left join keeps users without preferences.
  // Columns are read by position, so the select list and the indexes below must change together.
  std::map<std::string, Stored> users() {
    std::map<std::string, Stored> out;
    auto rows = db_->query(
        "SELECT u.email, u.id, u.name, u.role, u.password_hash, u.email_verified, u.created_at, "
        "u.updated_at, p.lang, p.dark, p.user_id FROM users u LEFT JOIN user_properties p ON "
        "p.user_id = u.id");
    EXPECT_TRUE(rows) << rows.error().text();
    for (const auto& r : rows->rows) {
      out[r.text(0)] = Stored{r.text(1),    r.text(2),    r.text(3), r.text(4),    r.boolean(5),
                              r.instant(6), r.instant(7), r.text(8), r.boolean(9), !r.is_null(10)};
    }
    return out;
  }

  // Gives -1 when the query fails or yields no row; count(*) is never negative, so such a failure
  // cannot pass for a real count.
  std::int64_t count(const std::string& sql) {
    auto r = db_->first(sql);
    return r && *r ? (*r)->integer(0) : -1;
  }
};

TEST_P(SeedTest, FirstRunCreatesFiveAccountsSharingOneHash) {
  ASSERT_TRUE(Seed(*db_, "tulipfox"));
  auto all = users();
  ASSERT_EQ(all.size(), 5u);
  EXPECT_EQ(count("SELECT count(*) FROM user_properties"), 5);
  // Equal hashes collapse in the set, so a size of one after the loop proves that all accounts
  // share a hash.
  std::set<std::string> hashes;
  for (const auto& want : seedUsers()) {
    ASSERT_TRUE(all.contains(want.Email)) << want.Email;
    const Stored& got = all[want.Email];
    EXPECT_EQ(got.name, want.Name);
    EXPECT_EQ(got.role, want.Role);
    EXPECT_TRUE(got.verified);
    EXPECT_EQ(got.lang, want.Properties.Lang);
    EXPECT_EQ(got.dark, want.Properties.Dark);
    EXPECT_EQ(got.id.size(), 36u);
    hashes.insert(got.hash);
  }
  ASSERT_EQ(hashes.size(), 1u) << "one hash per run";
  // bcrypt salts each hash, so the stored text cannot be compared with a fixed string and has to
  // be verified against the password.
  EXPECT_EQ(auth::ComparePassword(*hashes.begin(), "tulipfox"), true);
  EXPECT_EQ(all["admin@example.com"].role, "admin");
}

// Edits both tables between two runs, because the two upserts treat a conflict in opposite ways:
// the user columns are overwritten, the preferences are kept.
TEST_P(SeedTest, SecondRunRestoresTheSeedStateAndKeepsIdentityAndPreferences) {
  ASSERT_TRUE(Seed(*db_, "tulipfox"));
  auto before = users();
  const std::string admin = seedUsers().front().Email;
  // A developer changed the administrator's language, password and name.
  ASSERT_TRUE(
      db_->exec("UPDATE user_properties SET lang = 'it' WHERE user_id = ?", {before[admin].id}));
  ASSERT_TRUE(
      db_->exec("UPDATE users SET password_hash = 'changed', name = 'Root', "
                "email_verified = ? WHERE id = ?",
                {false, before[admin].id}));
  ASSERT_TRUE(Seed(*db_, "tulipfox"));
  auto after = users();
  ASSERT_EQ(after.size(), 5u);
  EXPECT_EQ(count("SELECT count(*) FROM user_properties"), 5);
  // `before` was taken ahead of the manual edits, so each account is compared with the result of
  // the first run, not with the edited values.
  for (const auto& [email, b] : before) {
    const Stored& a = after[email];
    EXPECT_EQ(a.id, b.id) << email;
    EXPECT_EQ(a.created, b.created) << email;
    // The comparison is strict, so the clock must have advanced between the two runs at the
    // precision the backend stores.
    EXPECT_GT(a.updated, b.updated) << email;
    EXPECT_NE(a.hash, b.hash) << "a new run hashes again";
  }
  EXPECT_EQ(after[admin].name, "Admin User");
  EXPECT_TRUE(after[admin].verified);
  EXPECT_EQ(auth::ComparePassword(after[admin].hash, "tulipfox"), true);
  EXPECT_EQ(after[admin].lang, "it") << "changed preferences stay";
}

// The address already belongs to the row 'early', with an empty name, unverified, and preferences
// 'fr' and true. The seed entry says 'it' and false, so the checks can tell kept preferences from
// seeded ones.
TEST_P(SeedTest, TakesOverAnAccountRegisteredWithASeedAddress) {
  const std::string email = seedUsers()[1].Email;
  ASSERT_TRUE(
      db_->exec("INSERT INTO users (id, name, email, password_hash, email_verified, role) VALUES "
                "('early', '', ?, 'own', ?, 'user')",
                {email, false}));
  ASSERT_TRUE(
      db_->exec("INSERT INTO users (id, email, password_hash) VALUES ('other', "
                "'someone@else.org', 'x')"));
  ASSERT_TRUE(
      db_->exec("INSERT INTO user_properties (user_id, lang, dark) VALUES ('early', "
                "'fr', ?)",
                {true}));
  ASSERT_TRUE(Seed(*db_, "tulipfox"));
  auto all = users();
  // Five seed addresses, one of them taken over rather than added, plus the unrelated user make
  // six.
  EXPECT_EQ(all.size(), 6u) << "other users are left alone";
  const Stored& s = all[email];
  EXPECT_EQ(s.id, "early");
  EXPECT_TRUE(s.verified);
  EXPECT_EQ(s.name, "Normal User");
  EXPECT_EQ(auth::ComparePassword(s.hash, "tulipfox"), true);
  EXPECT_EQ(s.lang, "fr");
  EXPECT_TRUE(s.dark);
  EXPECT_EQ(all["someone@else.org"].hash, "x");
}

TEST_P(SeedTest, FailuresCarryTheirContext) {
  // 73 bytes is one over the limit, so the run stops at hashing and the message names no account.
  auto hash = Seed(*db_, std::string(73, 'p'));
  ASSERT_FALSE(hash);
  EXPECT_EQ(hash.error().text(), "hash seed password: bcrypt: password length exceeds 72 bytes");
  // Migration disabled on an empty database: the first insertion fails.
  ASSERT_TRUE(db_->exec("DROP TABLE user_properties"));
  ASSERT_TRUE(db_->exec("DROP TABLE users"));
  // This password is short enough to hash, so the run gets as far as the first upsert, which finds
  // no users table.
  auto missing = Seed(*db_, "pw");
  ASSERT_FALSE(missing);
  // `rfind` with position 0 can match only at the start, which makes this a prefix test; the text
  // after it comes from the database and is left unchecked.
  EXPECT_EQ(missing.error().text().rfind("seed user " + seedUsers()[0].Email + ": ", 0), 0u)
      << missing.error().text();
}

// Parameterized tests run only once instantiated; this runs each of them on both backends, so the
// upsert SQL must be valid for both.
INSTANTIATE_TEST_SUITE_P(Backends, SeedTest, sql::testing::both_backends(),
                         sql::testing::backend_param_name);

}  // namespace
}  // namespace halvora::db
