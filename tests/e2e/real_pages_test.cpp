// The real page templates of web/templates against the real handlers: every page renders for
// the visitors who may see it, and hostile stored text comes out inert.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lib/core/random.h"
#include "src/controllers/page_headers.h"
#include "src/services/auth_service.h"
#include "src/services/auth_service_internal.h"
#include "tests/e2e/site_fixture.h"

namespace halvora::e2e {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

// Passing itself as Suite lets SiteSuite call make_site() without a virtual method; make_site()
// must stay public because the base calls it from outside. The tests share one server and one
// database, so a record changed by one test is still changed for the next.
class RealPages : public SiteSuite<RealPages> {
 public:
  static std::unique_ptr<ScratchSite> make_site() {
    return std::make_unique<ScratchSite>("real", Templates::kReal);
  }
};

TEST_F(RealPages, EveryPageRendersForWhoMaySeeIt) {
  Browser anon(port()), user(port()), admin(port());
  ASSERT_TRUE(user.login(kUserEmail));
  ASSERT_TRUE(admin.login(kAdminEmail));
  const std::string modal = "/admin/users/" + user_id(kUserEmail) + "/modal";
  struct Case {
    // Points at the browsers above, so the session gained by login carries over to each later case
    // of that visitor.
    Browser* who;
    std::string path;
    bool full_page;
  };
  const std::vector<Case> cases = {
      {&anon, "/", true},
      {&anon, "/signup", true},
      {&anon, "/login", true},
      {&anon, "/verify-notice", true},
      {&anon, "/forbidden", true},
      {&anon, "/forgot-password", true},
      {&anon, "/reset-password?token=abc", true},
      {&anon, "/verify-email?token=bogus", true},
      {&user, "/", true},
      {&user, "/welcome", true},
      {&admin, "/welcome", true},
      {&admin, "/admin", true},
      {&admin, "/admin/users", true},
      {&admin, "/admin/users?q=user&sort=email&dir=desc&page=1&pageSize=2", true},
      {&admin, "/admin/users/table?page=2&pageSize=2", false},
      {&admin, modal, false},
  };
  for (const auto& tc : cases) {
    auto r = tc.who->get(tc.path);
    ASSERT_TRUE(r) << tc.path;
    EXPECT_EQ(r->status, 200) << tc.path << ": " << r->body;
    EXPECT_EQ(r->header("Content-Security-Policy"), controllers::kContentSecurityPolicy);
    // Works both ways: a full page must contain "<html", and the table and modal fragments must
    // not, so a fragment wrapped in the layout fails too.
    EXPECT_EQ(r->body.find("<html") != std::string::npos, tc.full_page) << tc.path;
    // Bcrypt hashes can begin with this marker, so finding it means a stored hash reached the
    // template.
    EXPECT_THAT(r->body, Not(HasSubstr("$2a$"))) << tc.path << ": a password hash on the page";
  }
  // The failed login keeps the address, never the password.
  auto r = anon.post("/login", form({{"email", " who@example.com "}, {"password", "pw-XYZZY"}}));
  EXPECT_THAT(r->body, HasSubstr("who@example.com"));
  EXPECT_THAT(r->body, HasSubstr("Credenziali non valide"));
  EXPECT_THAT(r->body, Not(HasSubstr("XYZZY")));
}

TEST_F(RealPages, HostileStoredTextRendersInert) {
  Browser admin(port());
  ASSERT_TRUE(admin.login(kAdminEmail));
  // demo1 carries a bare tag for text positions; demo2 below starts with a quote and ">" to close
  // a double-quoted attribute first.
  ASSERT_TRUE(site_->db().exec("UPDATE users SET name = ? WHERE email = 'demo1@example.com'",
                               {std::string("<img src=x onerror=alert(1)>")}));
  ASSERT_TRUE(site_->db().exec("UPDATE users SET name = ? WHERE email = 'demo2@example.com'",
                               {std::string("\"><svg onload=alert(1)>")}));
  // Read before the update, because user_id() searches by address and this address is about to be
  // replaced. The id then serves the modal path and the restore at the end.
  const std::string js_id = user_id("demo3@example.com");
  ASSERT_TRUE(
      site_->db().exec("UPDATE users SET email = 'javascript:alert(1)', name = ? WHERE id = ?",
                       {std::string("javascript:alert(1)"), js_id}));
  std::vector<std::string> paths = {"/admin/users/table?pageSize=50", "/admin/users?pageSize=50",
                                    "/admin/users/" + js_id + "/modal",
                                    "/admin/users/" + user_id("demo1@example.com") + "/modal",
                                    "/admin/users/" + user_id("demo2@example.com") + "/modal"};
  for (const auto& path : paths) {
    auto r = admin.get(path);
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 200) << path;
    // The escaped form "&lt;img" passes; a raw "<" before the tag name fails.
    EXPECT_THAT(r->body, Not(HasSubstr("<img"))) << path;
    EXPECT_THAT(r->body, Not(HasSubstr("<svg"))) << path;
    // The text may appear as plain content. These three checks reject it right after a double
    // quote, a single quote or an equals sign, where it would begin an attribute value such as a
    // link target.
    EXPECT_THAT(r->body, Not(HasSubstr("\"javascript:"))) << path;
    EXPECT_THAT(r->body, Not(HasSubstr("'javascript:"))) << path;
    EXPECT_THAT(r->body, Not(HasSubstr("=javascript:"))) << path;
  }
  // A search text with quotes, "&", "#" and "%" goes into the links escaped for the URL.
  const std::string q = "a\"&#%'<";
  auto r = admin.get("/admin/users/table?q=" + services::detail::queryEscape(q));
  // Each character after the "a" becomes its percent code: the quote %22, "&" %26, "#" %23, "%"
  // %25, the apostrophe %27 and "<" %3C. The closing "&amp;" shows that the separator before the
  // next parameter is escaped for HTML.
  EXPECT_THAT(r->body, HasSubstr("q=a%22%26%23%25%27%3C&amp;"));
  EXPECT_THAT(r->body, Not(HasSubstr("a\"&#%")));
  // Puts the address back through the saved id, because the suite's database outlives this test
  // and user_id() looks users up by address.
  ASSERT_TRUE(
      site_->db().exec("UPDATE users SET email = 'demo3@example.com' WHERE id = ?", {js_id}));
}

}  // namespace
}  // namespace halvora::e2e
