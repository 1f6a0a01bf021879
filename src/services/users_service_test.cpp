/*
 * Runs the user listing and the single-user lookup against a real database, once for each backend
 * the shared fixture supplies. The fixture seeds 25 numbered users through the repository; the
 * parameterised tests then build the service on the same handle and compare its results with
 * expected values. Page counts, first rows and search hits are worked out from those 25 rows, so a
 * change to the seeding means recomputing the table. The normalising helpers are checked apart, as
 * plain functions that need no database.
 */
#include "src/services/users_service.h"

#include <gtest/gtest.h>

#include <limits>

#include "lib/core/text.h"
#include "src/services/service_fixture.h"
#include "src/services/users_service_internal.h"

namespace halvora::services {
namespace {

using detail::normalizeDir;
using detail::normalizeSort;

using testing::ServiceDBTest;

// The furthest page a caller can ask for. Multiplying it by a page size, or adding one to it,
// would overflow int64, so it shows whether the service bounds its arithmetic.
constexpr std::int64_t kMaxInt = std::numeric_limits<std::int64_t>::max();

// 25 users: "User 01" <u01@halvora.test> ... "User 25" <u25@halvora.test>.
class UsersServiceTest : public ServiceDBTest {
 protected:
  void SetUp() override {
    ServiceDBTest::SetUp();
    // A skip or fatal failure in the base returns from the base's own SetUp only, so it has to be
    // asked about here before db_ is used.
    if (IsSkipped() || HasFatalFailure()) return;
    auto users = repo::NewUserRepo(db_);
    for (int i = 1; i <= 25; ++i) {
      models::User u;
      // Room for two digits and the terminating NUL. The leading zero makes text order equal
      // number order, so by email the third page of ten starts at user 21.
      char n[3];
      std::snprintf(n, sizeof n, "%02d", i);
      u.Name = std::string("User ") + n;
      u.Email = std::string("u") + n + "@halvora.test";
      u.PasswordHash = "x";
      auto st = users.Create(u);
      ASSERT_TRUE(st) << st.error().text();
    }
  }
};

// Rows are filled by position: the inner braces are the query in its field order (Q, Sort, Dir,
// Page, PageSize), the rest the expected page. Reordering fields here would silently shift the
// table's meaning.
struct ListCase {
  const char* label;
  UsersQuery query;
  // expected
  std::int64_t page, pageSize, total_pages, total;
  std::size_t users;
  bool has_prev, has_next;
  std::int64_t prev_page, next_page;
  const char* sort;
  const char* dir;
  const char* q;
  const char* first_email;  // "" when not checked
};

// Page counts round up: 25 users at 10 a page give 3 pages, the last holding 5, and at 12 a page
// still 3. Sizes of zero or less become 10, sizes above 500 become 500, and pages below 1 become
// 1.
TEST_P(UsersServiceTest, ListLimitsAndPaging) {
  const ListCase cases[] = {
      // The worked example: page 7 of 3 comes back as the last page.
      {"beyond_last",
       {"", "email", "", 7, 10},
       3,
       10,
       3,
       25,
       5,
       true,
       false,
       2,
       4,
       "email",
       "asc",
       "",
       "u21@halvora.test"},
      {"largest_page",
       {"", "email", "", kMaxInt, 10},
       3,
       10,
       3,
       25,
       5,
       true,
       false,
       2,
       4,
       "email",
       "asc",
       "",
       "u21@halvora.test"},
      {"first_page",
       {"", "email", "asc", 1, 10},
       1,
       10,
       3,
       25,
       10,
       false,
       true,
       1,
       2,
       "email",
       "asc",
       "",
       "u01@halvora.test"},
      {"page_zero", {"", "", "", 0, 10}, 1, 10, 3, 25, 10, false, true, 1, 2, "id", "asc", "", ""},
      {"page_negative",
       {"", "", "", -4, 10},
       1,
       10,
       3,
       25,
       10,
       false,
       true,
       1,
       2,
       "id",
       "asc",
       "",
       ""},
      {"size_zero", {"", "", "", 2, 0}, 2, 10, 3, 25, 10, true, true, 1, 3, "id", "asc", "", ""},
      {"size_negative",
       {"", "", "", 1, -1},
       1,
       10,
       3,
       25,
       10,
       false,
       true,
       1,
       2,
       "id",
       "asc",
       "",
       ""},
      {"size_capped",
       {"", "", "", 1, 501},
       1,
       500,
       1,
       25,
       25,
       false,
       false,
       1,
       2,
       "id",
       "asc",
       "",
       ""},
      {"size_max_kept",
       {"", "", "", 1, 500},
       1,
       500,
       1,
       25,
       25,
       false,
       false,
       1,
       2,
       "id",
       "asc",
       "",
       ""},
      {"size_rounds_up",
       {"", "", "", 1, 12},
       1,
       12,
       3,
       25,
       12,
       false,
       true,
       1,
       2,
       "id",
       "asc",
       "",
       ""},
      {"sort_dir_normalised",
       {"", " Email ", "DESC", 1, 10},
       1,
       10,
       3,
       25,
       10,
       false,
       true,
       1,
       2,
       "email",
       "desc",
       "",
       "u25@halvora.test"},
      {"sort_unknown",
       {"", "created_at", "descending", 1, 10},
       1,
       10,
       3,
       25,
       10,
       false,
       true,
       1,
       2,
       "id",
       "asc",
       "",
       ""},
      {"sort_name",
       {"", "NAME", " desc ", 1, 10},
       1,
       10,
       3,
       25,
       10,
       false,
       true,
       1,
       2,
       "name",
       "desc",
       "",
       "u25@halvora.test"},
      // "user 1" matches User 10..User 19; 10 users give exactly one page of 10, 2 of 5.
      {"search_trimmed",
       {"  user 1 ", "email", "", 2, 5},
       2,
       5,
       2,
       10,
       5,
       true,
       false,
       1,
       3,
       "email",
       "asc",
       "user 1",
       "u15@halvora.test"},
      {"search_beyond_last",
       {"USER 2", "email", "", 9, 5},
       2,
       5,
       2,
       6,
       1,
       true,
       false,
       1,
       3,
       "email",
       "asc",
       "USER 2",
       "u25@halvora.test"},
      // Nothing matches: no fall-back, the requested page stays.
      {"no_match",
       {"nobody", "", "", 3, 10},
       3,
       10,
       0,
       0,
       0,
       true,
       false,
       2,
       4,
       "id",
       "asc",
       "nobody",
       ""},
      {"no_match_largest_page",
       {"nobody", "", "", kMaxInt, 10},
       kMaxInt,
       10,
       0,
       0,
       0,
       true,
       false,
       kMaxInt - 1,
       kMaxInt,
       "id",
       "asc",
       "nobody",
       ""},
  };
  UsersService svc = NewUsersService(db_);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto page = svc.List(c.query);
    ASSERT_TRUE(page) << page.error().text();
    EXPECT_EQ(page->Page, c.page);
    EXPECT_EQ(page->PageSize, c.pageSize);
    EXPECT_EQ(page->TotalPages, c.total_pages);
    EXPECT_EQ(page->Total, c.total);
    EXPECT_EQ(page->Users.size(), c.users);
    EXPECT_EQ(page->HasPrev, c.has_prev);
    EXPECT_EQ(page->HasNext, c.has_next);
    EXPECT_EQ(page->PrevPage, c.prev_page);
    // The neighbours are filled in whatever the flags say: page 3 of 3 has next page 4 with
    // HasNext false, and page 1 has itself as previous page. At kMaxInt the next page stays at
    // kMaxInt.
    EXPECT_EQ(page->NextPage, c.next_page);
    EXPECT_EQ(page->Sort, c.sort);
    EXPECT_EQ(page->Dir, c.dir);
    EXPECT_EQ(page->Q, c.q);
    // The cases sorted by id leave first_email empty, since the table does not know which user has
    // the lowest id. The emptiness check keeps front() off an empty vector when the size
    // comparison above has already failed.
    if (*c.first_email != '\0' && !page->Users.empty()) {
      EXPECT_EQ(page->Users.front().Email, c.first_email);
    }
  }
}

TEST_P(UsersServiceTest, GetByID) {
  UsersService svc = NewUsersService(db_);
  // A well-formed identifier that no seeded user was given: the call must succeed and carry an
  // empty optional, not an error.
  auto none = svc.GetByID("00000000-0000-4000-8000-000000000000");
  ASSERT_TRUE(none) << none.error().text();
  EXPECT_FALSE(*none);

  auto users = repo::NewUserRepo(db_);
  auto u = users.FindByEmail("u07@halvora.test");
  // The first test is for a repository error, the second for a user that was not found; both must
  // pass before the double dereference below.
  ASSERT_TRUE(u && *u);
  // Stored after the user was created, so finding "fr" in the result shows that the lookup reads
  // the preferences too.
  ASSERT_TRUE(users.UpsertLanguagePreference((*u)->ID, "fr"));
  auto found = svc.GetByID((*u)->ID);
  ASSERT_TRUE(found && *found);
  EXPECT_EQ((*found)->Email, "u07@halvora.test");
  EXPECT_EQ((*found)->Properties.Lang, "fr");
}

// Search texts and ids that cannot be stored (not UTF-8, or holding a NUL) match no user on
// both backends; the search text comes back as it was given.
TEST_P(UsersServiceTest, TextThatCannotBeStoredMatchesNoUser) {
  UsersService svc = NewUsersService(db_);
  // The lengths are spelled out because building a string from a bare literal stops at the first
  // NUL. Several texts start with "u0" or a full address, so dropping the bad bytes or cutting at
  // the NUL would match seeded users and fail the test.
  const std::string cases[] = {"\xFF",       std::string("u0\0", 3), std::string("\0", 1),
                               "u0\xC0\xAF", "\xED\xB0\x80",         "u07@halvora.test\xF0\x9F"};
  for (const std::string& text : cases) {
    // Escaped so that control bytes do not garble the failure message.
    SCOPED_TRACE(core::escape_controls(text));
    UsersQuery q;
    q.Q = text;
    auto page = svc.List(q);
    ASSERT_TRUE(page) << page.error().text();
    EXPECT_TRUE(page->Users.empty());
    EXPECT_EQ(page->Total, 0);
    EXPECT_EQ(page->TotalPages, 0);
    EXPECT_EQ(page->Q, text);
    auto user = svc.GetByID(text);
    ASSERT_TRUE(user) << user.error().text();
    EXPECT_FALSE(*user);
  }
}

// Without this the TEST_P bodies above would have no parameter to run with; each of them runs once
// per backend.
INSTANTIATE_TEST_SUITE_P(Backends, UsersServiceTest, testing::both_backends(),
                         testing::backend_param_name);

TEST(UsersServiceHelpers, NormaliseSortAndDir) {
  // Input is trimmed and lower-cased, then compared as a whole word: "descending" is no prefix
  // match for "desc" and falls back to "asc".
  const std::pair<const char*, const char*> sorts[] = {
      {"id", "id"}, {" Email ", "email"}, {"NAME", "name"}, {"created_at", "id"}, {"", "id"}};
  for (const auto& [in, want] : sorts) EXPECT_EQ(normalizeSort(in), want) << in;
  const std::pair<const char*, const char*> dirs[] = {
      {"DESC", "desc"}, {" desc\t", "desc"}, {"asc", "asc"}, {"descending", "asc"}, {"", "asc"}};
  for (const auto& [in, want] : dirs) EXPECT_EQ(normalizeDir(in), want) << in;
  // The service's own max takes int64 values, so the int literals are widened on the way in.
  EXPECT_EQ(max(1, 0), 1);
  EXPECT_EQ(max(-3, 2), 2);
}

}  // namespace
}  // namespace halvora::services
