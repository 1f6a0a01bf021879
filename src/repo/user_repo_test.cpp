// UserRepo against both backends.
#include "src/repo/user_repo.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <limits>

#include "lib/core/random.h"
#include "lib/core/text.h"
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

// Runs each test against a migrated database of the backend given as parameter. Tests check
// absolute totals, such as 1 after a single create, so they rely on test_ starting without users.
class UserRepoTest : public sql::testing::BackendTest {
 protected:
  void SetUp() override {
    BackendTest::SetUp();
    // A failed ASSERT in the base SetUp only returns from that function, so without this check the
    // next lines would use a test_ that may not have been set up.
    if (HasFatalFailure()) return;
    ASSERT_TRUE(db::Migrate(*test_->db()));
    repo_.emplace(NewUserRepo(test_->db()));
  }

  // The returned user carries the ID, timestamps and role that Create filled in. ASSERT cannot be
  // used in a function that returns a value, so a failed insert is recorded and the test carries
  // on.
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

  // Runs one List call and keeps the names in page order. When the call fails it records the
  // failure, returns no names and leaves *total as the caller preset it.
  std::vector<std::string> names(const UserListParams& p, std::int64_t* total = nullptr) {
    auto r = repo_->List(p);
    EXPECT_TRUE(r) << r.error().text();
    std::vector<std::string> out;
    if (!r) return out;
    if (total != nullptr) *total = r->Total;
    for (const auto& u : r->Users) out.push_back(u.Name);
    return out;
  }

  // The search `query` finds exactly the users named `want` (in any order), and counts them.
  void expect_found(const char* query, std::vector<std::string> want) {
    // No count can be -1, so after a failed List the total check fails as well, even where the
    // expected list is empty.
    std::int64_t total = -1;
    std::vector<std::string> got = names({query, "email", "asc", 1, 100}, &total);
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
  EXPECT_NE(st.error().text().find(GetParam() == Backend::kSqlite ? "UNIQUE constraint failed"
                                                                  : "idx_users_email"),
            std::string::npos)
      << st.error().text();
  // names({}) passes page 0 and size 0, which clamp_page turns into page 1 of 10. The total is
  // counted before paging, so 1 means the refused insert left no row behind.
  std::int64_t total = 0;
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
  // Near misses that a case-folding, space-padded or prefix comparison would accept: a capital
  // letter, a trailing space and a missing last letter.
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
  ASSERT_TRUE(repo_->SetEmailVerified(u.ID, true));
  ASSERT_TRUE(repo_->UpdatePasswordHash(u.ID, "$2a$10$new"));
  auto after = repo_->FindByID(u.ID);
  ASSERT_TRUE(after && *after);
  EXPECT_TRUE((*after)->EmailVerified);
  EXPECT_EQ((*after)->PasswordHash, "$2a$10$new");
  EXPECT_LT(std::chrono::abs((*after)->CreatedAt - u.CreatedAt), 1us);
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
  // No row exists yet, so this takes the insert branch of upsert_preference with lang empty. The
  // language call below then finds the row and updates lang alone, which is why dark must still be
  // true after it.
  ASSERT_TRUE(repo_->UpsertDarkPreference(u.ID, true));
  auto dark = repo_->FindByID(u.ID);
  EXPECT_EQ((*dark)->Properties.UserId, u.ID);
  EXPECT_EQ((*dark)->Properties.Lang, "");
  EXPECT_TRUE((*dark)->Properties.Dark);
  ASSERT_TRUE(repo_->UpsertLanguagePreference(u.ID, "it"));
  auto both = repo_->FindByEmail("ann@example.com");
  EXPECT_EQ((*both)->Properties.Lang, "it");
  EXPECT_TRUE((*both)->Properties.Dark);
  ASSERT_TRUE(repo_->UpsertDarkPreference(u.ID, false));
  auto light = repo_->FindByID(u.ID);
  EXPECT_EQ((*light)->Properties.Lang, "it");
  EXPECT_FALSE((*light)->Properties.Dark);

  models::User v = create("Bob", "bob@example.com");
  ASSERT_TRUE(repo_->UpsertLanguagePreference(v.ID, "de"));
  auto lang = repo_->FindByID(v.ID);
  EXPECT_EQ((*lang)->Properties.Lang, "de");
  EXPECT_FALSE((*lang)->Properties.Dark);
  auto rows = test_->db()->first("SELECT count(*) FROM user_properties");
  EXPECT_EQ((*rows)->integer(0), 2);
}

TEST_P(UserRepoTest, SecondPreferencesRowIsRefusedByTheUniqueIndex) {
  models::User u = create("Ann", "ann@example.com");
  ASSERT_TRUE(repo_->UpsertLanguagePreference(u.ID, "it"));
  // Written directly, because the repository would find the row and update it. upsert_preference
  // looks first and inserts afterwards, so this index, not the lookup, is what holds a user to a
  // single row.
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
  // Blank text is trimmed to nothing, which drops the WHERE clause and matches everyone. In "a_b"
  // the underscore stands for any one character and finds "axb" too; "50%" becomes the pattern
  // "%50%%" and also finds carl500 through the address. The quoted inputs are bound as text, so
  // they match nobody.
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
  // like_text doubles each "!": "!%" becomes "%!!%%", one literal exclamation mark and then
  // wildcards, so it finds what "!" finds. "!!" becomes "%!!!!%", two marks in a row, which no row
  // holds. "a%b" needs a b somewhere after an a, so it spans "!%" in one name and nothing in the
  // other.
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
  EXPECT_EQ(names({"ZOLA", "", "", 1, 10}), Names{"émile zola"});
}

TEST_P(UserRepoTest, ListSortsOnlyByKnownColumns) {
  create("b", "c@example.com");
  create("c", "a@example.com");
  create("a", "b@example.com");
  struct Case {
    const char* sort;
    const char* dir;
    Names want;
  };
  // By address the users run c, a, b. Insertion order was b, c, a, and none of the four listed
  // orders equals it, so a List that returned rows as inserted would fail each of them. "down" is
  // not "desc" and therefore means ascending.
  const Case cases[] = {
      {" Name ", "asc", {"a", "b", "c"}},    {"name", "DESC", {"c", "b", "a"}},
      {"email", " desc", {"b", "a", "c"}},   {"email", "down", {"c", "a", "b"}},
      {"name; DROP TABLE users", "asc", {}},  // falls back to id: checked below
  };
  for (const auto& c : cases) {
    if (c.want.empty()) continue;
    EXPECT_EQ(names({"", c.sort, c.dir, 1, 10}), c.want) << c.sort << " " << c.dir;
  }
  EXPECT_EQ(sanitizeSort("created_at"), "id");
  EXPECT_EQ(sanitizeSort("name; DROP TABLE users"), "id");
  EXPECT_EQ(sanitizeSort(" EMAIL\t"), "email");
  EXPECT_EQ(sanitizeDir(" DeSc "), "desc");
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
  for (std::int64_t start = 0; start < n; start += 250) {
    std::string sql =
        "INSERT INTO users (id, name, email, password_hash, email_verified, role) VALUES ";
    sql::Params params;
    for (std::int64_t i = start; i < std::min(n, start + 250); ++i) {
      if (i > start) sql += ",";
      sql += "(?,?,?,'h',?,'user')";
      // Zero padding makes text order equal number order, so the user at offset i in an ascending
      // listing by name is number i.
      const std::string name = fmt::format("u{:04d}", i);
      params.insert(params.end(), {"id-" + name, name, name + "@example.com", false});
    }
    ASSERT_TRUE(test_->db()->exec(sql, params));
  }
  struct Case {
    std::int64_t page, size;
    std::size_t count;
    const char* first;
  };
  // With 1001 users, page 3 of 500 and page 101 of 10 both start at offset 1000 and hold u1000
  // alone. A size of 1000 is cut to 500. In the last case page - 1 is max / 10 + 1, one above the
  // limit List allows at size 10, so it is the smallest page there whose offset saturates.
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
    EXPECT_EQ(total, n);
    ASSERT_EQ(got.size(), c.count) << "page " << c.page << " size " << c.size;
    if (c.count > 0) {
      EXPECT_EQ(got.front(), c.first) << "page " << c.page << " size " << c.size;
    }
  }
}

// A listing fixture with distinct names, addresses and identifiers, a share of them matching
// "ab" in the name (in mixed case), the address, or both.
class UserListOrderTest : public UserRepoTest {
 protected:
  void SetUp() override {
    UserRepoTest::SetUp();
    if (HasFatalFailure()) return;
    const int n = 400;
    std::string sql =
        "INSERT INTO users (id, name, email, password_hash, email_verified, role) VALUES ";
    sql::Params params;
    for (int i = 0; i < n; ++i) {
      models::User u;
      u.ID = core::uuid_v4();
      // 37 and 91 are prime to 400: every name and every address differs.
      u.Name = fmt::format("N{:03d}{}", i * 37 % n, i % 3 == 0 ? " Ab" : " x");
      // Multiples of 3 match "ab" by name (134), multiples of 5 by address (80) and multiples of
      // 15 by both (27): 134 + 80 - 27 = 187 matches out of 400.
      u.Email = fmt::format("e{:03d}{}@example.com", i * 91 % n, i % 5 == 0 ? "ab" : "q");
      sql += i == 0 ? "(?,?,?,'h',?,'user')" : ",(?,?,?,'h',?,'user')";
      params.insert(params.end(), {u.ID, u.Name, u.Email, false});
      users_.push_back(std::move(u));
    }
    ASSERT_TRUE(test_->db()->exec(sql, params));
    // PostgreSQL chooses plans from table statistics. Gathering them here keeps the plan checks
    // from depending on whether autovacuum has visited the new rows.
    if (GetParam() == Backend::kPostgres) {
      ASSERT_TRUE(test_->db()->exec("ANALYZE users"));
    }
  }

  // What List must return, worked out here: the matching users in the order of `sort`.
  std::vector<models::User> expected(std::string_view query, const std::string& sort,
                                     bool desc) const {
    const std::string q = core::to_lower(core::trim_space(query));
    std::vector<models::User> out;
    for (const auto& u : users_) {
      // A plain substring test agrees with LIKE only while the query has no "%" or "_"; queries
      // added to these tests must avoid both.
      if (q.empty() || core::to_lower(u.Name).find(q) != std::string::npos ||
          core::to_lower(u.Email).find(q) != std::string::npos) {
        out.push_back(u);
      }
    }
    const auto key = [&](const models::User& u) -> const std::string& {
      return sort == "name" ? u.Name : sort == "email" ? u.Email : u.ID;
    };
    // No two keys are equal, so exactly one order is right even though std::sort is not stable.
    // Names and addresses differ in the three digits after a shared first letter, so their
    // mixed-case endings, where collations may disagree, never decide.
    std::sort(out.begin(), out.end(), [&](const models::User& a, const models::User& b) {
      return desc ? key(a) > key(b) : key(a) < key(b);
    });
    return out;
  }

  // The plan of `sql` with `params`, one text line per step.
  std::string plan(const std::string& sql, const sql::Params& params) {
    const bool sqlite = GetParam() == Backend::kSqlite;
    auto rows = test_->db()->query((sqlite ? "EXPLAIN QUERY PLAN " : "EXPLAIN ") + sql, params);
    EXPECT_TRUE(rows) << rows.error().text();
    std::string out;
    if (!rows) return out;
    // SQLite puts the text of a plan step in the fourth column, after two ids and an unused one;
    // PostgreSQL's EXPLAIN has a single text column.
    for (const auto& r : rows->rows) out += r.text(sqlite ? 3 : 0) + "\n";
    return out;
  }

  std::vector<models::User> users_;
};

TEST_P(UserListOrderTest, EveryPageHoldsTheSameRowsInTheSameOrderOnBothBackends) {
  for (const char* query : {"", "ab", " AB ", "b@"}) {
    for (const char* sort : {"id", "name", "email"}) {
      for (const char* dir : {"asc", "desc"}) {
        const std::vector<models::User> want = expected(query, sort, dir[0] == 'd');
        // Size 50 reaches both page statements on SQLite: a third of 187 matches is 62, so page 1
        // ends at 50 and walks the index, while page 2 ends at 100 and scans. The loop thus shows
        // that switching statements between pages neither repeats nor drops a row.
        for (const std::int64_t size : {7, 50}) {
          const std::int64_t pages = static_cast<std::int64_t>(want.size()) / size + 2;
          for (std::int64_t page = 1; page <= pages; ++page) {
            auto got = repo_->List({query, sort, dir, page, size});
            ASSERT_TRUE(got) << got.error().text();
            ASSERT_EQ(got->Total, static_cast<std::int64_t>(want.size())) << query;
            // Both bounds stop at the number of matches. Page 4 of 50 over 187 gives 150 to 187,
            // and page 5 gives 187 to 187, an empty page rather than an index beyond the end.
            const auto from = std::min(want.size(), static_cast<std::size_t>((page - 1) * size));
            const auto to = std::min(want.size(), from + static_cast<std::size_t>(size));
            ASSERT_EQ(got->Users.size(), to - from)
                << "q=" << query << " " << sort << " " << dir << " page " << page << "/" << size;
            for (std::size_t i = 0; i < got->Users.size(); ++i) {
              const models::User& u = got->Users[i];
              ASSERT_EQ(u.ID, want[from + i].ID)
                  << "q=" << query << " " << sort << " " << dir << " page " << page << "/" << size
                  << " row " << i;
              EXPECT_EQ(u.Name, want[from + i].Name);
              EXPECT_EQ(u.Email, want[from + i].Email);
            }
          }
        }
      }
    }
  }
}

// A search cannot use an index (LOWER and a leading "%"). On SQLite a page deep among the
// matches must scan the table once and sort what matched, never walk the sort column's index
// looking up every row in its order; a page that ends early among many matches walks the index
// and stops. PostgreSQL gets the statement as written and plans it by itself.
TEST_P(UserListOrderTest, SearchPagePlans) {
  const auto dialect = test_->db()->dialect();
  const bool sqlite = GetParam() == Backend::kSqlite;
  for (const char* sort : {"id", "name", "email"}) {
    const auto st = detail::list_statements(dialect, {"ab", sort, "desc", 3, 50});
    sql::Params page_params = st.bound;
    // list_statements binds only the two search patterns and ignores the page fields, so LIMIT 50
    // and OFFSET 100, which is page 3 of 50, are appended here in placeholder order, just as List
    // does.
    page_params.insert(page_params.end(), {std::int64_t{50}, std::int64_t{100}});
    const std::string scan_plan = plan(st.page_scan, page_params);
    const std::string index_plan = plan(st.page_index, page_params);
    const std::string count_plan = plan(st.count, st.bound);
    if (sqlite) {
      EXPECT_NE(st.page_scan.find(" FROM \"users\" NOT INDEXED WHERE "), std::string::npos);
      EXPECT_NE(st.count.find(" FROM \"users\" NOT INDEXED WHERE "), std::string::npos);
      EXPECT_EQ(st.page_index.find("NOT INDEXED"), std::string::npos);
      // Without USING INDEX the first line means a read of the table itself; the second is the
      // sort of what matched. The wording is SQLite's own and may change between its releases.
      EXPECT_EQ(scan_plan, "SCAN users\nUSE TEMP B-TREE FOR ORDER BY\n") << sort;
      EXPECT_EQ(count_plan, "SCAN users\n") << sort;
      // SQLite builds an index of its own for a primary key of text and names it this way; name
      // and email have indexes with names of their own.
      const std::string index = std::string(sort) == "id" ? "sqlite_autoindex_users_1"
                                                          : std::string("idx_users_") + sort;
      EXPECT_EQ(index_plan, "SCAN users USING INDEX " + index + "\n") << sort;
    } else {
      EXPECT_EQ(st.page_scan, st.page_index);
      EXPECT_EQ(st.page_scan.find("NOT INDEXED"), std::string::npos) << st.page_scan;
      EXPECT_NE(scan_plan.find("Seq Scan on users"), std::string::npos) << scan_plan;
      EXPECT_NE(scan_plan.find("Sort"), std::string::npos) << scan_plan;
      EXPECT_EQ(scan_plan.find("Index"), std::string::npos) << scan_plan;
      EXPECT_NE(count_plan.find("Seq Scan on users"), std::string::npos) << count_plan;
    }
  }
  // Without a search there is one page statement, served by the sort column's index.
  const auto all = detail::list_statements(dialect, {"", "email", "desc", 3, 50});
  EXPECT_EQ(all.page_scan, all.page_index);
  EXPECT_EQ(all.page_scan.find("NOT INDEXED"), std::string::npos) << all.page_scan;
  if (sqlite) {
    EXPECT_EQ(plan(all.page_scan, {std::int64_t{50}, std::int64_t{100}}),
              "SCAN users USING INDEX idx_users_email\n");
  }
  // The index is walked only when the page ends within the first third of the matches.
  struct Case {
    std::int64_t matches, offset, size;
    bool walk;
  };
  // The boundary is 450 matches: 450 / 3 = 150 equals 100 + 50 and walks, while 449 / 3 rounds
  // down to 149 and scans. No matches give a third of 0, which no page can fit. The last case
  // returns before adding, since offset + size would overflow 64 bits.
  const Case cases[] = {
      {154, 100, 50, false}, {1582, 100, 50, true},  {450, 100, 50, true},
      {449, 100, 50, false}, {0, 0, 10, false},      {10, 20, 10, false},
      {std::numeric_limits<std::int64_t>::max(), std::numeric_limits<std::int64_t>::max(), 500,
       false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(detail::page_walks_index(c.matches, c.offset, c.size), c.walk)
        << c.matches << " " << c.offset << " " << c.size;
  }
}

// googletest does not carry the tests of a base fixture over, so this suite needs its own
// instantiation and runs only the tests declared on UserListOrderTest.
INSTANTIATE_TEST_SUITE_P(Backends, UserListOrderTest, sql::testing::both_backends(),
                         sql::testing::backend_param_name);

TEST_P(UserRepoTest, SqlLogNamesTheRepositoryLineAndTheBoundValues) {
  sql::testing::CapturedLog log(sql::LogLevel::kWarn);
  auto t = sql::testing::TestDatabase::create(GetParam(), log.logger());
  ASSERT_TRUE(t);
  ASSERT_TRUE(db::Migrate(*(*t)->db()));
  log.clear();
  auto repo = NewUserRepo((*t)->db());
  auto none = repo.FindByEmail("o'hara@example.com");
  ASSERT_TRUE(none && !none->has_value());
  const std::string text = log.text();
  // The apostrophe in the address shows how each backend's log quotes: SQLite's text stands in
  // double quotes with the apostrophe as it is, PostgreSQL's in single quotes with it doubled.
  const char* quoted = GetParam() == Backend::kSqlite ? R"(email = "o'hara@example.com")"
                                                      : R"(email = 'o''hara@example.com')";
  // FindByEmail passes its own source location down through find_user, so the entry names the
  // repository file and not the SQL library that ran the statement.
  EXPECT_NE(text.find("user_repo.cpp:"), std::string::npos) << text;
  EXPECT_NE(text.find(" record not found\n["), std::string::npos) << text;
  EXPECT_NE(text.find(quoted), std::string::npos) << text;
  // At the warning level a found record leaves no entry.
  models::User ann;
  ann.Email = "ann@example.com";
  ann.PasswordHash = "h";
  ASSERT_TRUE(repo.Create(ann));
  log.clear();
  auto found = repo.FindByEmail("ann@example.com");
  ASSERT_TRUE(found && found->has_value());
  // find_user runs two statements here, and ann has no preferences row. The empty second result
  // must not be logged as a missing record either.
  EXPECT_EQ(log.text(), "");
}

INSTANTIATE_TEST_SUITE_P(Backends, UserRepoTest, sql::testing::both_backends(),
                         sql::testing::backend_param_name);

}  // namespace
}  // namespace halvora::repo
