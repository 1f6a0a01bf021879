// UserRepo against both backends.
#include "src/repo/user_repo.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <limits>

#include "lib/sql/testing/backend_fixture.h"
#include "lib/sql/testing/capture_log.h"
#include "src/db/migrate.h"
#include "src/repo/user_repo_internal.h"

namespace halvora::repo {
namespace {

using detail::sanitizeDir;
using detail::sanitizeSort;

using namespace std::chrono_literals;
using sql::testing::Backend;

// Gives each test a migrated database of the current backend and a repository on it. The helpers
// create users and run searches through that repository, so they exercise the code under test too.
class UserRepoTest : public sql::testing::BackendTest {
 protected:
  void SetUp() override {
    BackendTest::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(db::Migrate(*test_->db()));
    // The repository needs the database handle, which exists only after the base setup; hence the
    // optional member filled here.
    repo_.emplace(NewUserRepo(test_->db()));
  }

  // The returned user carries what Create filled in, such as the ID and timestamps. An empty role
  // leaves the choice to the repository. Failures are reported with EXPECT because ASSERT can't be
  // used in a function that returns a value.
  models::User create(std::string name, std::string email, std::string role = "") {
    models::User u;
    u.Name = std::move(name);
    u.Email = std::move(email);
    u.PasswordHash = "$2a$10$hash";
    u.Role = std::move(role);
    auto st = repo_->Create(u);
    EXPECT_TRUE(st) << st.error().text();
    return u;
  }

  // Keeps the order List returned. `total` is written only on success, so a caller's starting
  // value survives a failed query.
  std::vector<std::string> names(const UserListParams& p, std::int64_t* total = nullptr) {
    auto r = repo_->List(p);
    EXPECT_TRUE(r) << r.error().text();
    std::vector<std::string> out;
    // EXPECT doesn't stop the helper, so it has to leave before the result is dereferenced.
    if (!r) return out;
    if (total != nullptr) *total = r->Total;
    for (const auto& u : r->Users) out.push_back(u.Name);
    return out;
  }

  // The search `query` finds exactly the users named `want` (in any order), and counts them.
  void expect_found(const char* query, std::vector<std::string> want) {
    // With -1 a failed query can't look like a search that correctly found nothing.
    std::int64_t total = -1;
    std::vector<std::string> got = names({query, "email", "asc", 1, 100}, &total);
    // Sorting both sides in C++ takes the database's collation out of the comparison.
    std::sort(got.begin(), got.end());
    std::sort(want.begin(), want.end());
    EXPECT_EQ(got, want) << "query " << query;
    EXPECT_EQ(total, static_cast<std::int64_t>(want.size())) << "query " << query;
  }

  std::optional<UserRepo> repo_;
};

using Names = std::vector<std::string>;

TEST_P(UserRepoTest, CreateAssignsIdTimestampsAndDefaultRole) {
  models::User u;
  u.ID = "caller-chosen";
  u.Email = "ann@example.com";
  u.PasswordHash = "h";
  ASSERT_TRUE(repo_->Create(u));
  EXPECT_NE(u.ID, "caller-chosen");
  // The length of a UUID in its hyphenated text form.
  EXPECT_EQ(u.ID.size(), 36u);
  EXPECT_EQ(u.Role, "user");
  EXPECT_NE(u.CreatedAt, core::Instant{});
  auto found = repo_->FindByID(u.ID);
  ASSERT_TRUE(found && *found);
  const models::User& f = **found;
  EXPECT_EQ(f.Email, "ann@example.com");
  EXPECT_EQ(f.Name, "");
  EXPECT_EQ(f.Role, "user");
  EXPECT_FALSE(f.EmailVerified);
  // PostgreSQL keeps microseconds.
  EXPECT_LT(std::chrono::abs(f.CreatedAt - u.CreatedAt), 1us);
  EXPECT_EQ(f.Properties.UserId, "") << "no preferences row is written with the user";
}

TEST_P(UserRepoTest, DuplicateEmailIsTheDatabasesErrorAndChangesNothing) {
  models::User first = create("A", "dup@example.com");
  models::User second;
  second.Email = "dup@example.com";
  second.PasswordHash = "other";
  auto st = repo_->Create(second);
  ASSERT_FALSE(st);
  // Each backend words the violation differently: SQLite names the kind of constraint, PostgreSQL
  // the index. Create has to pass this error on, since Signup recognises a lost race by it.
  EXPECT_NE(st.error().text().find(GetParam() == Backend::kSqlite ? "UNIQUE constraint failed"
                                                                  : "idx_users_email"),
            std::string::npos)
      << st.error().text();
  std::int64_t total = 0;
  // Empty parameters mean no search, page 1 and 10 rows, so the total counts the whole table.
  names({}, &total);
  EXPECT_EQ(total, 1);
  auto found = repo_->FindByEmail("dup@example.com");
  ASSERT_TRUE(found && *found);
  EXPECT_EQ((*found)->ID, first.ID);
}

TEST_P(UserRepoTest, LookupsAreExactAndMissingIsNoError) {
  models::User u = create("Ann", "ann@example.com");
  auto exact = repo_->FindByEmail("ann@example.com");
  ASSERT_TRUE(exact && *exact);
  EXPECT_EQ((*exact)->ID, u.ID);
  // A different case, a trailing space and a missing last letter: the repository normalises
  // nothing, so callers such as AuthService must do it before the lookup.
  for (const char* other : {"Ann@example.com", "ann@example.com ", "ann@example.co"}) {
    auto r = repo_->FindByEmail(other);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_FALSE(r->has_value()) << other;
  }
  auto none = repo_->FindByID("00000000-0000-4000-8000-000000000000");
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
}

TEST_P(UserRepoTest, UpdatesTouchUpdatedAtOnlyOfThatUser) {
  models::User u = create("Ann", "ann@example.com");
  models::User other = create("Bob", "bob@example.com");
  // Two separate single-column updates; finding both values afterwards shows that neither wrote
  // over the other.
  ASSERT_TRUE(repo_->SetEmailVerified(u.ID, true));
  ASSERT_TRUE(repo_->UpdatePasswordHash(u.ID, "$2a$10$new"));
  auto after = repo_->FindByID(u.ID);
  ASSERT_TRUE(after && *after);
  EXPECT_TRUE((*after)->EmailVerified);
  EXPECT_EQ((*after)->PasswordHash, "$2a$10$new");
  EXPECT_LT(std::chrono::abs((*after)->CreatedAt - u.CreatedAt), 1us);
  // A strict comparison: the updates must stamp a later time than the one Create left in `u`.
  EXPECT_GT((*after)->UpdatedAt, u.UpdatedAt);
  auto untouched = repo_->FindByID(other.ID);
  EXPECT_FALSE((*untouched)->EmailVerified);
  EXPECT_EQ((*untouched)->PasswordHash, "$2a$10$hash");
  // No such user: nothing changes, no error.
  EXPECT_TRUE(repo_->SetEmailVerified("nobody", true));
  EXPECT_TRUE(repo_->UpdatePasswordHash("nobody", "x"));
}

TEST_P(UserRepoTest, UpsertsCreateOnceAndKeepTheOtherPreference) {
  models::User u = create("Ann", "ann@example.com");
  // Ann has no preferences row yet, so this call inserts one with an empty language.
  ASSERT_TRUE(repo_->UpsertDarkPreference(u.ID, true));
  auto dark = repo_->FindByID(u.ID);
  EXPECT_EQ((*dark)->Properties.UserId, u.ID);
  EXPECT_EQ((*dark)->Properties.Lang, "");
  EXPECT_TRUE((*dark)->Properties.Dark);
  // The row exists now, so only the language changes and dark stays true.
  ASSERT_TRUE(repo_->UpsertLanguagePreference(u.ID, "it"));
  auto both = repo_->FindByEmail("ann@example.com");
  EXPECT_EQ((*both)->Properties.Lang, "it");
  EXPECT_TRUE((*both)->Properties.Dark);
  ASSERT_TRUE(repo_->UpsertDarkPreference(u.ID, false));
  auto light = repo_->FindByID(u.ID);
  EXPECT_EQ((*light)->Properties.Lang, "it");
  EXPECT_FALSE((*light)->Properties.Dark);

  // The opposite order: a language set first creates the row with dark at false.
  models::User v = create("Bob", "bob@example.com");
  ASSERT_TRUE(repo_->UpsertLanguagePreference(v.ID, "de"));
  auto lang = repo_->FindByID(v.ID);
  EXPECT_EQ((*lang)->Properties.Lang, "de");
  EXPECT_FALSE((*lang)->Properties.Dark);
  // Four upserts for two users leave one row each.
  auto rows = test_->db()->first("SELECT count(*) FROM user_properties");
  EXPECT_EQ((*rows)->integer(0), 2);
}

TEST_P(UserRepoTest, SecondPreferencesRowIsRefusedByTheUniqueIndex) {
  models::User u = create("Ann", "ann@example.com");
  ASSERT_TRUE(repo_->UpsertLanguagePreference(u.ID, "it"));
  // Written directly because the repository would update the existing row instead. The upsert is a
  // SELECT followed by an INSERT, so the index is what keeps one row per user when two first
  // upserts overlap.
  auto dup = test_->db()->exec("INSERT INTO user_properties (user_id, lang, dark) VALUES (?,?,?)",
                               {u.ID, "en", false});
  EXPECT_FALSE(dup);
  EXPECT_EQ((*repo_->FindByID(u.ID))->Properties.Lang, "it");
}

TEST_P(UserRepoTest, ListSearchesNamesAndAddressesInAnyCase) {
  create("Alice Smith", "alice@example.com");
  create("Bob", "BOB@Example.org");
  create("a_b", "under@example.com");
  create("axb", "x@example.com");
  create("Promo 50%", "promo@example.com");
  create("Carl", "carl500@example.com");
  struct Case {
    const char* query;
    Names want;
  };
  const Case cases[] = {
      {"   ", {"Alice Smith", "Bob", "a_b", "axb", "Promo 50%", "Carl"}},
      {"ALICE", {"Alice Smith"}},
      {" smith ", {"Alice Smith"}},
      {"bob@example", {"Bob"}},
      {"a_b", {"a_b", "axb"}},
      {"50%", {"Promo 50%", "Carl"}},
      {"nobody", {}},
      {"' OR '1'='1", {}},
      {"\" OR \"\"=\"", {}},
      {"x\\", {}},
  };
  for (const auto& c : cases) expect_found(c.query, c.want);
}

TEST_P(UserRepoTest, ListSearchFindsTheSameRowsOnBothBackends) {
  // Only "%" and "_" are wildcards: a backslash and the pattern's escape character are text.
  create("C:\\temp", "win@example.com");
  create("back\\slash", "bs@example.com");
  create("Hi!", "bang@example.com");
  create("a!%b", "mixed@example.com");
  create("ab", "plain@example.com");
  struct Case {
    const char* query;
    Names want;
  };
  // like_text doubles "!", so "!%" becomes "%!!%%": a literal "!" followed by anything, which
  // finds both names holding one. "!!" asks for two in a row and finds none. In "\\%" the
  // backslash is plain text and "%" still a wildcard, so it finds the same rows as the backslash
  // alone. "a%b" also matches "ab", since "%" may stand for nothing.
  const Case cases[] = {
      {"C:\\temp", {"C:\\temp"}},
      {"c:\\TEMP", {"C:\\temp"}},
      {"\\", {"C:\\temp", "back\\slash"}},
      {"\\t", {"C:\\temp"}},
      {"\\%", {"C:\\temp", "back\\slash"}},
      {"!", {"Hi!", "a!%b"}},
      {"!%", {"Hi!", "a!%b"}},
      {"a!", {"a!%b"}},
      {"a%b", {"a!%b", "ab"}},
      {"!!", {}},
  };
  for (const auto& c : cases) expect_found(c.query, c.want);
}

TEST_P(UserRepoTest, ListSearchLowerCasesNonAsciiText) {
  // The search text is lower-cased with Unicode rules; LOWER on the column is the
  // database's own (on SQLite ASCII only), so a lower-case stored name matches on both.
  create("émile zola", "emile@example.com");
  EXPECT_EQ(names({"ÉMILE", "", "", 1, 10}), Names{"émile zola"});
  // The ASCII part of the same name matches whatever rules the database's LOWER follows.
  EXPECT_EQ(names({"ZOLA", "", "", 1, 10}), Names{"émile zola"});
}

TEST_P(UserRepoTest, ListSortsOnlyByKnownColumns) {
  // Names and addresses are paired so that each column gives an order of its own: a, b, c by name
  // but c, a, b by address. A sort on the wrong column can't pass by chance.
  create("b", "c@example.com");
  create("c", "a@example.com");
  create("a", "b@example.com");
  struct Case {
    const char* sort;
    const char* dir;
    Names want;
  };
  // Sort words are trimmed and matched in any case. A direction other than "desc", such as "down",
  // means ascending.
  const Case cases[] = {
      {" Name ", "asc", {"a", "b", "c"}},    {"name", "DESC", {"c", "b", "a"}},
      {"email", " desc", {"b", "a", "c"}},   {"email", "down", {"c", "a", "b"}},
      {"name; DROP TABLE users", "asc", {}},  // falls back to id: checked below
  };
  for (const auto& c : cases) {
    // The order by generated ids can't be written down as names in advance.
    if (c.want.empty()) continue;
    EXPECT_EQ(names({"", c.sort, c.dir, 1, 10}), c.want) << c.sort << " " << c.dir;
  }
  EXPECT_EQ(sanitizeSort("created_at"), "id");
  EXPECT_EQ(sanitizeSort("name; DROP TABLE users"), "id");
  EXPECT_EQ(sanitizeSort(" EMAIL\t"), "email");
  EXPECT_EQ(sanitizeDir(" DeSc "), "desc");
  // The whole word has to match; a prefix of it isn't enough.
  EXPECT_EQ(sanitizeDir("descending"), "asc");
  // Sorting by id: the order of the identifiers themselves.
  auto by_id = repo_->List({"", "created_at", "asc", 1, 10});
  ASSERT_TRUE(by_id);
  ASSERT_EQ(by_id->Users.size(), 3u);
  EXPECT_LT(by_id->Users[0].ID, by_id->Users[1].ID);
  EXPECT_LT(by_id->Users[1].ID, by_id->Users[2].ID);
  EXPECT_EQ(by_id->Users[0].Properties.UserId, "") << "List loads no preferences";
}

TEST_P(UserRepoTest, ListPagesWithDefaultsAndACap) {
  // 1001 users through one multi-row statement per 250 keeps the fixture fast.
  const std::int64_t n = 1001;
  // Starts at 0, 250, 500, 750 and 1000, so the last statement inserts a single row.
  for (std::int64_t start = 0; start < n; start += 250) {
    std::string sql =
        "INSERT INTO users (id, name, email, password_hash, email_verified, role) VALUES ";
    sql::Params params;
    for (std::int64_t i = start; i < std::min(n, start + 250); ++i) {
      if (i > start) sql += ",";
      sql += "(?,?,?,'h',?,'user')";
      // Four padded digits make text order equal number order: "u0002" sorts before "u0010", and
      // the row at offset 1000 is "u1000".
      const std::string name = fmt::format("u{:04d}", i);
      // Four values per row, in the order of the four placeholders above; the password hash and
      // role are literals in the SQL.
      params.insert(params.end(), {"id-" + name, name, name + "@example.com", false});
    }
    ASSERT_TRUE(test_->db()->exec(sql, params));
  }
  struct Case {
    std::int64_t page, size;
    std::size_t count;
    const char* first;
  };
  // Size 1000 is cut to 500. Page 3 of 500 and page 101 of 10 both start at offset 1000 and hold
  // the last user alone; page 102 starts at 1010, past the end. In the last case page - 1 is one
  // more than the maximum divided by 10, just enough to saturate.
  const Case cases[] = {
      {1, 0, 10, "u0000"},
      {0, 10, 10, "u0000"},
      {-3, 10, 10, "u0000"},
      {2, 10, 10, "u0010"},
      {1, 1000, 500, "u0000"},
      {3, 500, 1, "u1000"},
      {101, 10, 1, "u1000"},
      {102, 10, 0, ""},
      // an offset that would overflow 64 bits saturates instead
      {std::numeric_limits<std::int64_t>::max(), 500, 0, ""},
      {std::numeric_limits<std::int64_t>::max() / 10 + 2, 10, 0, ""},
  };
  for (const auto& c : cases) {
    std::int64_t total = 0;
    Names got = names({"", "name", "asc", c.page, c.size}, &total);
    // The total comes from its own count query, so it stays 1001 even on a page with no rows.
    EXPECT_EQ(total, n);
    ASSERT_EQ(got.size(), c.count) << "page " << c.page << " size " << c.size;
    if (c.count > 0) {
      EXPECT_EQ(got.front(), c.first) << "page " << c.page << " size " << c.size;
    }
  }
}

TEST_P(UserRepoTest, SqlLogNamesTheRepositoryLineAndTheBoundValues) {
  sql::testing::CapturedLog log(sql::LogLevel::kWarn);
  // A database of its own, because the log to inspect must be attached when it is created.
  auto t = sql::testing::TestDatabase::create(GetParam(), log.logger());
  ASSERT_TRUE(t);
  ASSERT_TRUE(db::Migrate(*(*t)->db()));
  // Drops whatever the migration logged, so that the text below comes from the lookup alone.
  log.clear();
  auto repo = NewUserRepo((*t)->db());
  // The apostrophe shows how each backend's log quotes a value: PostgreSQL style doubles it,
  // SQLite style uses double quotes.
  auto none = repo.FindByEmail("o'hara@example.com");
  ASSERT_TRUE(none && !none->has_value());
  const std::string text = log.text();
  const char* quoted = GetParam() == Backend::kSqlite ? R"(email = "o'hara@example.com")"
                                                      : R"(email = 'o''hara@example.com')";
  // FindByEmail passes its own source location down to the query, so the entry names the
  // repository file rather than the SQL layer.
  EXPECT_NE(text.find("user_repo.cpp:"), std::string::npos) << text;
  EXPECT_NE(text.find(" record not found\n["), std::string::npos) << text;
  EXPECT_NE(text.find(quoted), std::string::npos) << text;
  // At the warning level a found record leaves no entry.
  models::User ann;
  ann.Email = "ann@example.com";
  ann.PasswordHash = "h";
  ASSERT_TRUE(repo.Create(ann));
  // Clears the earlier miss and anything the insert logged before checking that a hit stays
  // silent.
  log.clear();
  auto found = repo.FindByEmail("ann@example.com");
  ASSERT_TRUE(found && found->has_value());
  EXPECT_EQ(log.text(), "");
}

// Runs every test above once per backend; GetParam() tells the test which one it is on.
INSTANTIATE_TEST_SUITE_P(Backends, UserRepoTest, sql::testing::both_backends(),
                         sql::testing::backend_param_name);

}  // namespace
}  // namespace halvora::repo
