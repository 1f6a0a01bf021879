// Administration pages, the preference endpoints, the same-site rule for state changes, the
// page security headers and hostile stored text, over real loopback sockets.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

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

// Passes itself to the suite template as its argument. The site is built with the probe templates,
// whose pages the tests read by key through probe() instead of searching the markup.
class AdminAndPreferences : public SiteSuite<AdminAndPreferences> {
 public:
  static std::unique_ptr<ScratchSite> make_site() {
    return std::make_unique<ScratchSite>("admin", Templates::kProbe);
  }

 protected:
  // Reads the stored row straight from the database, so a reply that claims success without
  // writing is noticed.
  static std::pair<std::string, bool> prefs(std::string_view email) {
    auto row = site_->db().first(
        "SELECT p.lang, p.dark FROM user_properties p JOIN users u ON u.id = p.user_id "
        "WHERE u.email = ?",
        {std::string(email)});
    // A failed query and a missing row give the same marker, which equals no language code the
    // tests expect.
    if (!row || !*row) return {"<none>", false};
    return {(**row).text(0), (**row).boolean(1)};
  }
};

// The site has 5 users, so 2 a page make 3 pages: page 9 comes back as 3 with previous page 2, and
// page 3 still names 4 as next. Text that is no number counts as absent and gives the defaults.
TEST_F(AdminAndPreferences, ListingParametersReachTheService) {
  Browser admin(port());
  ASSERT_TRUE(admin.login(kAdminEmail));
  struct Case {
    std::string query;
    std::vector<std::pair<std::string, std::string>> want;
  };
  // Each case lists just the keys it is about. The plus sign is sent as %2B because a bare one in
  // a query string stands for a space; "+3" is then read as 3.
  const std::vector<Case> cases = {
      {"",
       {{"page", "1"},
        {"size", "10"},
        {"sort", "id"},
        {"dir", "asc"},
        {"q", ""},
        {"total", "5"},
        {"pages", "1"}}},
      {"?page=abc&pageSize=x", {{"page", "1"}, {"size", "10"}}},
      {"?page=0&pageSize=-4", {{"page", "1"}, {"size", "10"}}},
      {"?page=%2B3&pageSize=2", {{"page", "3"}, {"size", "2"}, {"pages", "3"}, {"next", "4"}}},
      {"?page=9&pageSize=2", {{"page", "3"}, {"prev", "2"}}},
      {"?sort=&dir=", {{"sort", "id"}, {"dir", "asc"}}},
      {"?sort=%20Email%20&dir=DESC", {{"sort", "email"}, {"dir", "desc"}}},
      {"?q=%20%20demo%20", {{"q", "demo"}, {"total", "3"}}},
      {"?pageSize=501", {{"size", "500"}}},
  };
  // The table fragment and the full page must agree on the listing, so both take the same cases.
  for (std::string_view base : {"/admin/users/table", "/admin/users"}) {
    for (const auto& tc : cases) {
      auto r = admin.get(std::string(base) + tc.query);
      ASSERT_TRUE(r);
      EXPECT_EQ(r->status, 200) << base << tc.query << ": " << r->body;
      for (const auto& [k, v] : tc.want)
        EXPECT_EQ(probe(r->body, k), v) << base << tc.query << " " << k;
    }
  }
  // The fragment gets nothing but the listing: no layout, no shared data.
  auto table = admin.get("/admin/users/table");
  EXPECT_THAT(table->body, Not(HasSubstr("<main>")));
  auto page = admin.get("/admin/users");
  // These keys come from the page around the listing: its title, the navigation and the signed-in
  // user, written as address, slash, role.
  EXPECT_EQ(probe(page->body, "title"), "Admin Users");
  EXPECT_EQ(probe(page->body, "nav"), "admin");
  EXPECT_EQ(probe(page->body, "bar"), "admin");
  EXPECT_EQ(probe(page->body, "user"), std::string(kAdminEmail) + "/admin");
  auto dash = admin.get("/admin");
  EXPECT_EQ(probe(dash->body, "title"), "Admin Dashboard");
  EXPECT_EQ(probe(dash->body, "page"), "dashboard");
}

TEST_F(AdminAndPreferences, UserDetailFragment) {
  Browser admin(port());
  ASSERT_TRUE(admin.login(kAdminEmail));
  // Identifiers are made when the site is set up, so the test looks this one up by address.
  const std::string id = user_id(kUserEmail);
  auto r = admin.get("/admin/users/" + id + "/modal");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(probe(r->body, "id"), id);
  EXPECT_EQ(probe(r->body, "role"), "user");
  EXPECT_EQ(probe(r->body, "lang"), "it");  // loaded with its preferences
  // A fresh UUID is well formed but belongs to nobody, so the 404 comes from the lookup and not
  // from the shape of the path.
  r = admin.get("/admin/users/" + core::uuid_v4() + "/modal");
  EXPECT_EQ(r->status, 404);
  EXPECT_EQ(r->body, "user not found");
  r = admin.get("/admin/users/%20/modal");  // undecoded: no such id
  EXPECT_EQ(r->status, 404);
  r = admin.get("/admin/users//modal");  // an empty segment is no parameter
  EXPECT_EQ(r->status, 404);
}

// Puts markup into names and a script scheme into an address, then checks the listing and the
// detail fragments. Absence of raw markup alone could also mean that the value was not rendered,
// hence the check for the escaped form as well.
TEST_F(AdminAndPreferences, StoredHostileTextRendersInert) {
  Browser admin(port());
  ASSERT_TRUE(admin.login(kAdminEmail));
  // The first name opens a tag in running text. The second first closes a quoted attribute and its
  // tag, which matters where a name is placed inside an attribute.
  const std::vector<std::pair<std::string, std::string>> hostile = {
      {"demo1@example.com", "<img src=x onerror=alert(1)>"},
      {"demo2@example.com", "\"><svg onload=alert(1)>"},
  };
  for (const auto& [email, name] : hostile) {
    // Written directly to the table, so the text arrives unchanged by whatever checks a form would
    // apply.
    ASSERT_TRUE(site_->db().exec("UPDATE users SET name = ? WHERE email = ?", {name, email}));
  }
  // Taken before the address is overwritten, since user_id() finds the row by its address.
  const std::string js_id = user_id("demo3@example.com");
  ASSERT_TRUE(
      site_->db().exec("UPDATE users SET email = 'javascript:alert(1)' WHERE id = ?", {js_id}));
  // A page size of 50 puts the 5 users on one page, so the changed rows are in both listings. The
  // order matters: index 0 is the table fragment, used again below.
  std::vector<std::string> bodies = {
      admin.get("/admin/users/table?pageSize=50")->body,
      admin.get("/admin/users?pageSize=50")->body,
      admin.get("/admin/users/" + js_id + "/modal")->body,
      admin.get("/admin/users/" + user_id("demo1@example.com") + "/modal")->body,
      admin.get("/admin/users/" + user_id("demo2@example.com") + "/modal")->body};
  for (const auto& body : bodies) {
    EXPECT_THAT(body, Not(HasSubstr("<img"))) << body;
    EXPECT_THAT(body, Not(HasSubstr("<svg"))) << body;
    EXPECT_THAT(body, Not(HasSubstr("\"><svg"))) << body;
    // An address may be used as a link target; it must not become the whole of one, where its
    // scheme would run as script.
    EXPECT_THAT(body, Not(HasSubstr("href=\"javascript:"))) << body;
  }
  // The name is there, with its angle brackets as entities, so the checks above did not pass on an
  // empty listing.
  EXPECT_THAT(bodies[0], HasSubstr("&lt;img src=x onerror=alert(1)&gt;"));
  // Search text round-trips into links escaped for the URL.
  auto r = admin.get("/admin/users/table?q=" + services::detail::queryEscape("a\"&#%'<"));
  // As page text the query is escaped for HTML: the quotes, the ampersand and the angle bracket
  // turn into entities, while # and % stay.
  EXPECT_EQ(probe(r->body, "q"), "a&#34;&amp;#%&#39;&lt;");
  // Inside a link the same text is percent-encoded first, so its own ampersand is %26 and cannot
  // be taken for the separator, which appears as &amp; in the markup.
  EXPECT_THAT(r->body, HasSubstr("q=a%22%26%23%25%27%3C&amp;page="));
  // Puts the address back, so that a later lookup by it finds the user again.
  ASSERT_TRUE(
      site_->db().exec("UPDATE users SET email = 'demo3@example.com' WHERE id = ?", {js_id}));
}

// One value may arrive as JSON, form, multipart or XML, with the query string as fallback when the
// body yields none. The cases share one user and run in order, and the page check after the loop
// depends on the last accepted language and theme.
TEST_F(AdminAndPreferences, PreferencesByContentType) {
  Browser b(port());
  ASSERT_TRUE(b.login("demo1@example.com"));
  struct Case {
    std::string name, path, content_type, body;
    int status;
    std::string reply;
    std::string lang = "";  // expected stored lang after a 204 ("" = unchecked)
    int dark = -1;          // expected stored theme after a 204
  };
  // One byte over 4 MiB: 4 << 20 is 4194304, plus 1.
  const std::string big((4u << 20) + 1, 'x');
  // Keys match in any letter case, and languages are stored in lower case with an underscore:
  // "FR-ch" becomes "fr_ch". A text/plain body is not read, so "lang=de" loses to the query's
  // "fr". The DOCTYPE case would give the valid "it" if its entity were expanded, so the 400 shows
  // that it was not.
  const std::vector<Case> cases = {
      {"json", "/preferences/lang", "application/json", R"({"lang":"de"})", 204, "", "de"},
      {"json vendor type, key case", "/preferences/lang", "application/problem+json",
       R"({"LANG":"FR-ch"})", 204, "", "fr_ch"},
      {"form", "/preferences/lang", "application/x-www-form-urlencoded", "lang=EN-US", 204, "",
       "en_us"},
      {"multipart", "/preferences/lang", "multipart/form-data; boundary=q",
       "--q\r\nContent-Disposition: form-data; name=\"lang\"\r\n\r\nit\r\n--q--\r\n", 204, "",
       "it"},
      {"xml", "/preferences/lang", "application/xml", "<r><Lang>de_CH</Lang></r>", 204, "",
       "de_ch"},
      {"unsupported language", "/preferences/lang", "application/json", R"({"lang":"es"})", 400,
       "invalid language"},
      {"json without the key", "/preferences/lang", "application/json", "{}", 400,
       "invalid language"},
      {"broken json", "/preferences/lang", "application/json", R"({"lang":)", 400,
       "invalid language"},
      {"json value not text", "/preferences/lang", "application/json", R"({"lang":["it"]})", 400,
       "invalid language"},
      {"xml with a DOCTYPE", "/preferences/lang", "text/xml",
       "<!DOCTYPE r [<!ENTITY a \"it\">]><r><Lang>&a;</Lang></r>", 400, "invalid language"},
      {"broken json, query fallback", "/preferences/lang?lang=en", "application/json", "{", 204, "",
       "en"},
      {"other type, query fallback", "/preferences/lang?lang=fr", "text/plain", "lang=de", 204, "",
       "fr"},
      {"no type, no value", "/preferences/lang", "", "", 400, "invalid language"},
      {"theme json", "/preferences/theme", "application/json", R"({"theme":" Dark "})", 204, "", "",
       1},
      {"theme form", "/preferences/theme", "application/x-www-form-urlencoded", "theme=LIGHT", 204,
       "", "", 0},
      {"theme xml", "/preferences/theme", "text/xml", "<t><Theme>dark</Theme></t>", 204, "", "", 1},
      {"theme other", "/preferences/theme", "application/json", R"({"theme":"blue"})", 400,
       "invalid theme"},
      {"theme number", "/preferences/theme", "application/json", R"({"theme":1})", 400,
       "invalid theme"},
      {"huge body", "/preferences/theme", "application/json", big, 413, "Request Entity Too Large"},
  };
  for (const auto& tc : cases) {
    std::vector<std::string> headers;
    // An empty type means that the header is left out, not sent with an empty value.
    if (!tc.content_type.empty()) headers.push_back("Content-Type: " + tc.content_type);
    auto r = b.request("POST", tc.path, headers, tc.body);
    ASSERT_TRUE(r) << tc.name;
    EXPECT_EQ(r->status, tc.status) << tc.name << ": " << r->body;
    EXPECT_EQ(r->body, tc.reply) << tc.name;
    if (tc.status != 413) {
      EXPECT_EQ(r->header("X-Content-Type-Options"), "nosniff") << tc.name;
    }
    // Refused cases leave this empty and are judged by status and reply alone.
    if (!tc.lang.empty()) {
      EXPECT_EQ(prefs("demo1@example.com").first, tc.lang) << tc.name;
    }
    // Light is stored as 0, so "unchecked" needs a value below it; -1 does that.
    if (tc.dark >= 0) {
      EXPECT_EQ(prefs("demo1@example.com").second, tc.dark == 1) << tc.name;
    }
  }
  // The next page shows both.
  auto page = b.get("/welcome");
  // Dark was set by the XML case and French by the text/plain one. The refused themes after them,
  // "blue", the number and the huge body, must not have changed the row.
  EXPECT_EQ(probe(page->body, "theme"), "dark");
  EXPECT_EQ(probe(page->body, "lang"), "fr");
  // Anonymous: the guard sends the visitor to log in.
  Browser anon(port());
  // No Origin or Sec-Fetch-Site is sent, so the same-site rule lets this through and the login
  // guard gives the answer.
  auto r = anon.request("POST", "/preferences/lang", {"Content-Type: application/json"},
                        R"({"lang":"it"})");
  EXPECT_EQ(r->status, 302);
  EXPECT_EQ(r->header("Location"), "/login");
}

// The same session sees the row vanish and return between two requests, so the preferences are
// read for each page and not kept from the login.
TEST_F(AdminAndPreferences, UserLangAndThemeFromThePreferencesRow) {
  const std::string id = user_id("demo2@example.com");
  Browser b(port());
  ASSERT_TRUE(b.login("demo2@example.com"));
  // Deleted after the login; with no row both values render empty instead of falling back to a
  // default language or theme.
  ASSERT_TRUE(site_->db().exec("DELETE FROM user_properties WHERE user_id = ?", {id}));
  auto r = b.get("/welcome");
  EXPECT_EQ(probe(r->body, "lang"), "");
  EXPECT_EQ(probe(r->body, "theme"), "");
  // Inserted past the endpoint, which would have stored lower case. The page trims the blanks but
  // keeps the letter case as stored.
  ASSERT_TRUE(site_->db().exec(
      "INSERT INTO user_properties (user_id, lang, dark) VALUES (?, ' De_CH ', 0)", {id}));
  r = b.get("/welcome");
  EXPECT_EQ(probe(r->body, "lang"), "De_CH");
  EXPECT_EQ(probe(r->body, "theme"), "light");
}

// State-changing requests are judged by Origin and Sec-Fetch-Site before anything else happens to
// them. A refusal is a 403 that leaves the session cookie alone.
TEST_F(AdminAndPreferences, StateChangesOnlyFromThisSite) {
  Browser b(port());
  ASSERT_TRUE(b.login(kAdminEmail));
  // Kept for the browsers below, which send the same session from another origin.
  const std::string sid = b.session();
  struct Case {
    std::string name;
    std::vector<std::string> headers;
    bool refused;
  };
  // An accepted Origin outweighs Sec-Fetch-Site, as the listed subdomain marked cross-site shows.
  // The look-alike begins with the site's own host, so comparing prefixes would let it in. A
  // request with neither header passes, which leaves clients other than browsers working.
  const std::vector<Case> cases = {
      {"other origin", {"Origin: https://evil.test"}, true},
      {"null origin", {"Origin: null"}, true},
      {"cross-site fetch", {"Sec-Fetch-Site: cross-site"}, true},
      {"cross-site fetch, other origin",
       {"Sec-Fetch-Site: cross-site", "Origin: https://evil.test"},
       true},
      {"look-alike origin", {"Origin: http://127.0.0.1.evil.test"}, true},
      {"own origin by Host", {"Origin: http://127.0.0.1", "Sec-Fetch-Site: same-origin"}, false},
      {"own origin by base URL", {"Origin: http://localhost:3000"}, false},
      {"listed CORS subdomain",
       {"Origin: https://app.example.com", "Sec-Fetch-Site: cross-site"},
       false},
      // Matched as the CORS layer matches it: labels, the suffix, an optional port.
      {"listed CORS subdomain with a port", {"Origin: https://app.example.com:8443"}, false},
      {"empty label before the listed suffix", {"Origin: https://..example.com"}, true},
      {"typed or bookmarked", {"Sec-Fetch-Site: none"}, false},
      {"no browser headers", {}, false},
  };
  for (const auto& tc : cases) {
    std::vector<std::string> headers = tc.headers;
    headers.push_back("Content-Type: application/json");
    // The theme is a valid one, so a request that gets past the rule ends in 204 and not in a 400
    // that could be mistaken for a refusal.
    auto r = b.request("POST", "/preferences/theme", headers, R"({"theme":"light"})");
    ASSERT_TRUE(r) << tc.name;
    if (tc.refused) {
      EXPECT_EQ(r->status, 403) << tc.name;
      EXPECT_FALSE(r->has("Set-Cookie")) << tc.name;
      EXPECT_EQ(r->header("X-Content-Type-Options"), "nosniff") << tc.name;
    } else {
      EXPECT_EQ(r->status, 204) << tc.name << ": " << r->body;
    }
  }
  // A cross-site logout neither logs out nor replaces the cookie; same for any POST.
  for (std::string_view path : {"/logout", "/login", "/nope"}) {
    // A separate browser with the same session: if a reply did replace the cookie, b would not
    // pick it up. "/nope" has no route, so its 403 shows that the rule runs before the routing.
    Browser victim(port());
    victim.set_session(sid);
    auto r = victim.request("POST", path, {"Origin: https://evil.test"}, "");
    EXPECT_EQ(r->status, 403) << path;
    EXPECT_FALSE(r->has("Set-Cookie")) << path;
  }
  // b shares the session with the three requests above, so a logout that had worked would turn
  // this 200 into a redirect to the login page.
  EXPECT_EQ(b.get("/admin")->status, 200);
  // Reading pages from anywhere is not affected.
  EXPECT_EQ(b.get("/welcome", {"Origin: https://evil.test", "Sec-Fetch-Site: cross-site"})->status,
            200);
}

// The loop compares headers, not statuses, so a page is covered whatever it answers to a signed-in
// administrator.
TEST_F(AdminAndPreferences, PagesCarryTheSecurityHeaders) {
  Browser admin(port());
  ASSERT_TRUE(admin.login(kAdminEmail));
  for (std::string_view path : {"/", "/login", "/reset-password?token=abc", "/welcome", "/admin",
                                "/admin/users", "/admin/users/table"}) {
    auto r = admin.get(path);
    ASSERT_TRUE(r) << path;
    EXPECT_EQ(r->header("Content-Security-Policy"), controllers::kContentSecurityPolicy) << path;
    EXPECT_EQ(r->header("Referrer-Policy"), "same-origin") << path;
    // Compared as a list, so a header set twice, by two layers for instance, fails as well.
    EXPECT_EQ(r->all("X-Content-Type-Options"), std::vector<std::string>{"nosniff"}) << path;
  }
  // Redirects (a guard's, an action's) carry it too.
  for (std::string_view path : {"/admin", "/welcome"}) {
    // A new browser each time has no session, which is what makes the guard redirect.
    auto r = Browser(port()).get(path);
    ASSERT_TRUE(r) << path;
    EXPECT_EQ(r->status, 302) << path;
    EXPECT_EQ(r->header("X-Content-Type-Options"), "nosniff") << path;
  }
  const std::string csp(controllers::kContentSecurityPolicy);
  // The semicolon is part of the match: it proves that 'self' is the last source named, with no
  // other host after it.
  EXPECT_THAT(csp, HasSubstr("script-src 'self';"));
  EXPECT_THAT(csp, HasSubstr("frame-ancestors 'none'"));
  // Rules out 'unsafe-inline' and 'unsafe-eval' in whichever directive they might be added.
  EXPECT_THAT(csp, Not(HasSubstr("unsafe")));
}

}  // namespace
}  // namespace halvora::e2e
