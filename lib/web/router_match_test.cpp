/*
 * Checks the matching rules with two tables, one for whole routes and one for prefixes. Route
 * cases are folded by route_pattern and detection_path before match_route, so the folding and the
 * walk are tested together, and the untouched path supplies the expected values. A trace names the
 * pair, so a failure points to its row.
 */
#include "lib/web/router_match.h"

#include <gtest/gtest.h>

namespace halvora::web {
namespace {

struct RouteCase {
  const char* pattern;  // as registered
  const char* path;     // as received
  bool matches;
  const char* param;           // value of the first parameter, when there is one
  const char* name = nullptr;  // its name, when it is not "id"
};

TEST(RouterMatch, RoutesMatchTheWholePathIgnoringCaseAndOneTrailingSlash) {
  // "/login//" loses only one slash, so the other is left over and the match fails.
  // "/admin/users/" folds to "/admin/users" and already fails at the slash before ":id".
  const RouteCase cases[] = {
      {"/login", "/login", true, nullptr},
      {"/login", "/LOGIN", true, nullptr},
      {"/login", "/login/", true, nullptr},
      {"/login", "/Login/", true, nullptr},
      {"/login", "/login//", false, nullptr},
      {"/login", "/login/x", false, nullptr},
      {"/login", "/logi", false, nullptr},
      {"/login", "/loginx", false, nullptr},
      {"/", "/", true, nullptr},
      {"/", "", false, nullptr},
      {"/admin/", "/admin", true, nullptr},
      {"/admin/", "/admin/", true, nullptr},
      {"/private/", "/PRIVATE", true, nullptr},
      // percent-escapes are matched as received, not decoded
      {"/login", "/l%6Fgin", false, nullptr},
      {"/a%20b", "/a%20b", true, nullptr},
      // one-segment parameters, undecoded, letter case as received
      {"/admin/users/:id/modal", "/admin/users/AbC%2Fd/modal", true, "AbC%2Fd"},
      {"/admin/users/:id/modal", "/ADMIN/USERS/X1/MODAL/", true, "X1"},
      {"/admin/users/:id/modal", "/admin/users//modal", false, nullptr},
      {"/admin/users/:id/modal", "/admin/users/a/b/modal", false, nullptr},
      {"/admin/users/:id", "/admin/users/42", true, "42"},
      {"/admin/users/:id", "/admin/users/", false, nullptr},
      // parameter names keep their spelling; the literal text still matches in any case
      {"/Items/:itemId", "/items/Q7", true, "Q7", "itemId"},
      {"/items/:itemId/", "/ITEMS/Q7/", true, "Q7", "itemId"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(std::string(tc.pattern) + " vs " + tc.path);
    std::vector<std::pair<std::string_view, std::string_view>> params;
    // Kept in a named string because params[0].first views into it and is read after the call.
    std::string pattern = route_pattern(tc.pattern);
    std::string detection = detection_path(tc.path);
    EXPECT_EQ(match_route(pattern, detection, tc.path, params), tc.matches);
    // Failed matches take the else branch too: "/admin/users/a/b/modal" collects "a" before it
    // fails, and that value must be gone again.
    if (tc.matches && tc.param != nullptr) {
      // ASSERT rather than EXPECT, so an empty list ends the test before it is indexed.
      ASSERT_EQ(params.size(), 1u);
      EXPECT_EQ(params[0].first, tc.name != nullptr ? tc.name : "id");
      EXPECT_EQ(params[0].second, tc.param);
    } else {
      EXPECT_TRUE(params.empty());
    }
  }
}

TEST(RouterMatch, PrefixesMatchAnyPathBeginningWithTheirText) {
  struct Case {
    const char* prefix;
    const char* path;
    bool matches;
  };
  // A prefix is plain text with no segment boundary, hence "/adminx" matches "/admin".
  const Case cases[] = {
      {"/", "/", true},
      {"/", "/anything/at/all", true},
      {"/admin", "/admin", true},
      {"/admin", "/admin/", true},
      {"/admin", "/adminx", true},
      {"/admin", "/ADMIN/users", true},
      {"/admin", "/adm", false},
      {"/admin", "/x/admin", false},
      {"/static", "/static/app.css", true},
      {"/static", "/STATIC/app.css", true},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(std::string(tc.prefix) + " vs " + tc.path);
    // Temporaries suffice here: the result is a bool, and no view outlives the expression.
    EXPECT_EQ(match_prefix(detection_path(tc.prefix), detection_path(tc.path)), tc.matches);
  }
}

}  // namespace
}  // namespace halvora::web
