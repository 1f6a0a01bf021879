// The route table, guards, page rendering and account handlers of the assembled site, over
// real loopback sockets, with probe templates that print the data each page receives.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>

#include "lib/core/random.h"
#include "src/app/app.h"
#include "src/controllers/admin_controller.h"
#include "src/controllers/render_internal.h"
#include "src/http/middleware/internal.h"
#include "src/http/middleware/session.h"
#include "src/http/middleware/template_data.h"
#include "src/services/auth_service.h"
#include "src/services/auth_service_internal.h"
#include "tests/e2e/site_fixture.h"

namespace halvora::e2e {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

// Routes for the cases that need a handler of their own; appended behind the table.
void add_probe_routes(web::App& app) {
  namespace mw = http::middleware;
  using controllers::detail::renderPrivate;
  using controllers::detail::renderPublic;
  // The routes below use captureless lambdas, which can name this controller only because it is
  // static. A plain local would not compile there, and captured by reference it would dangle once
  // this function returned.
  static auto admin = controllers::NewAdminController();
  app.get("/probe/merge-public", [](web::Context& c) {
    mw::SetTemplateData(c, "Title", "shared");
    mw::SetTemplateData(c, "Email", "shared@example.com");
    return renderPublic(c, "login.html", {{"Title", "page"}});
  });
  app.get("/probe/merge-admin", [](web::Context& c) {
    mw::SetTemplateData(c, "Title", "shared");
    return admin->Dashboard(c);
  });
  app.get("/probe/defaults-public",
          [](web::Context& c) { return renderPublic(c, "home.html", {}); });
  app.get("/probe/defaults-private",
          [](web::Context& c) { return renderPrivate(c, "welcome.html", {}); });
  app.get("/probe/empty-title", [](web::Context& c) {
    return renderPublic(c, "home.html", {{"Title", ""}});
  });
  app.get("/probe/render-twice", [](web::Context& c) -> core::Status {
    // Renders two pages in one request to show that the first page's keys do not leak. The second
    // render must fall back to the default title and an empty token, though the first was given
    // "first" and "t".
    if (auto st = renderPublic(c, "login.html", {{"Title", "first"}, {"Token", "t"}}); !st)
      return st;
    // The first render may merge its page data into a copy, but the request's shared map must
    // still lack "Title", which no earlier step of this route set.
    if (mw::detail::templateData(c).contains("Title")) return core::fail("shared data changed");
    return renderPublic(c, "home.html", {});
  });
  app.get("/probe/missing-page",
          [](web::Context& c) { return renderPublic(c, "no_such_page.html", {}); });
  app.get("/probe/broken-page", [](web::Context& c) { return renderPublic(c, "broken.html", {}); });
  // Writes "user_id" into the session as another writer would (and a second key, so that the
  // session outlives the removal of "user_id").
  app.get("/probe/set-user", [](web::Context& c) -> core::Status {
    auto store = mw::detail::session_store(c);
    if (!store) return core::fail(store.error());
    std::string id = c.query("id");
    // Both keys go in as one edit. An id that matches no user is stored as readily as a real one,
    // which is how the stale-id test plants its value.
    return (*store)->update(c, web::SessionEdit().set("user_id", id).set("keep", "1"));
  });
}

// Hands itself to SiteSuite as the template argument, so that the base can reach make_site. Tests
// here change users, roles and mail files directly, so each uses its own addresses or puts back
// what it changed.
class Pages : public SiteSuite<Pages> {
 public:
  static std::unique_ptr<ScratchSite> make_site() {
    auto site = std::make_unique<ScratchSite>("pages", Templates::kProbe, add_probe_routes);
    // An ofstream does not create directories, so the site must be built first. The stream is a
    // temporary that is flushed and closed at the end of this statement, before the site is handed
    // over. The page exists but calls an undefined template, so it fails in a different way from a
    // page that is not there.
    std::ofstream(site->root() / "web/templates/public/broken.html")
        << "{{define \"content\"}}{{template \"nowhere\" .}}{{end}}";
    return site;
  }

 protected:
  // Signs `email` up and verifies it through the mailed link.
  static void signup_verified(std::string_view email, std::string_view password) {
    // A failed ASSERT leaves only this helper, not the test that called it. Callers therefore
    // assert their own login afterwards, which stops them if the account was never made.
    Browser b(port());
    auto r = b.post("/signup", form({{"email", email}, {"password", password}}));
    ASSERT_TRUE(r);
    // Success is a redirect. A refused sign-up comes back as a 200 page with the error in it, so
    // the body is printed on failure.
    ASSERT_EQ(r->status, 302) << r->body;
    std::string token = mailed_token("data/emails", email, "/verify-email");
    ASSERT_FALSE(token.empty());
    r = b.get("/verify-email?token=" + token);
    ASSERT_TRUE(r);
    ASSERT_EQ(r->header("Location"), "/login");
  }
};

// Sends every row as three visitors. Logging in once up front is enough, because each browser
// keeps its session cookie through the whole table.
TEST_F(Pages, RouteTableAndGuards) {
  Browser anon(port()), user(port()), admin(port());
  ASSERT_TRUE(user.login(kUserEmail));
  ASSERT_TRUE(admin.login(kAdminEmail));
  struct Case {
    std::string method, path;
    int anon_status;
    std::string anon_location;
    int user_status;
    std::string user_location;
    int admin_status;
    std::string admin_location;
  };
  // The guards match a bare prefix and run before route and method lookup. "/adminx" sends an
  // anonymous visitor to /login, while an administrator passes the guard and gets the 404 behind
  // it; POST "/admin" likewise gives 302, 302 and 405. Letter case and a trailing slash make no
  // difference to a match. An empty location means that the reply must carry no Location header.
  const std::vector<Case> cases = {
      {"GET", "/", 200, "", 200, "", 200, ""},
      {"GET", "/LOGIN", 200, "", 200, "", 200, ""},
      {"GET", "/login/", 200, "", 200, "", 200, ""},
      {"GET", "/forbidden", 200, "", 200, "", 200, ""},
      {"GET", "/logout", 405, "", 405, "", 405, ""},
      {"GET", "/welcome", 302, "/login", 200, "", 200, ""},
      {"GET", "/Welcome/", 302, "/login", 200, "", 200, ""},
      {"POST", "/preferences/lang", 302, "/login", 400, "", 400, ""},
      {"GET", "/private", 302, "/login", 302, "/forbidden", 302, "/admin/users"},
      {"GET", "/private/", 302, "/login", 302, "/forbidden", 302, "/admin/users"},
      {"GET", "/PRIVATE", 302, "/login", 302, "/forbidden", 302, "/admin/users"},
      {"GET", "/privatex", 302, "/login", 302, "/forbidden", 404, ""},
      {"GET", "/admin", 302, "/login", 302, "/forbidden", 200, ""},
      {"GET", "/admin/", 302, "/login", 302, "/forbidden", 200, ""},
      {"GET", "/ADMIN", 302, "/login", 302, "/forbidden", 200, ""},
      {"GET", "/Admin/Users", 302, "/login", 302, "/forbidden", 200, ""},
      {"GET", "/aDmIn/users/TABLE", 302, "/login", 302, "/forbidden", 200, ""},
      {"GET", "/admin/users", 302, "/login", 302, "/forbidden", 200, ""},
      {"GET", "/adminx", 302, "/login", 302, "/forbidden", 404, ""},
      {"GET", "/admin/nope", 302, "/login", 302, "/forbidden", 404, ""},
      {"POST", "/admin", 302, "/login", 302, "/forbidden", 405, ""},
      {"DELETE", "/ADMIN/users", 302, "/login", 302, "/forbidden", 405, ""},
      {"HEAD", "/admin/users", 302, "/login", 302, "/forbidden", 200, ""},
  };
  for (const auto& tc : cases) {
    // Holds a pointer so that each row uses the same logged-in browser and not a copy of it.
    struct Who {
      Browser* b;
      int status;
      std::string location;
      const char* name;
    };
    for (const Who& who : {Who{&anon, tc.anon_status, tc.anon_location, "anonymous"},
                           Who{&user, tc.user_status, tc.user_location, "user"},
                           Who{&admin, tc.admin_status, tc.admin_location, "admin"}}) {
      // Redirects are not followed here, so the 302 and its Location can be checked directly.
      auto r = who.b->request(tc.method, tc.path, {}, {});
      ASSERT_TRUE(r) << tc.path;
      EXPECT_EQ(r->status, who.status) << who.name << " " << tc.method << " " << tc.path;
      EXPECT_EQ(r->header("Location"), who.location) << who.name << " " << tc.path;
      if (r->status == 302) {
        EXPECT_EQ(r->body, "") << tc.path;
      }
    }
  }
  // A role that differs from "admin" only in letter case or by a blank is no administrator.
  for (std::string_view role : {"Admin", "admin ", "ADMIN"}) {
    // Changes the row under a live session. An access check that folded case or trimmed blanks
    // would accept one of these spellings and answer without the /forbidden redirect.
    ASSERT_TRUE(site_->db().exec("UPDATE users SET role = ? WHERE email = ?",
                                 {std::string(role), std::string(kUserEmail)}));
    auto r = user.get("/admin/users");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->header("Location"), "/forbidden") << role;
  }
  // Other tests expect the probe to print this account as its address plus "/user", so the role
  // has to be put back.
  ASSERT_TRUE(site_->db().exec("UPDATE users SET role = 'user' WHERE email = ?",
                               {std::string(kUserEmail)}));
}

TEST_F(Pages, EveryStageGuardAndHandlerIsCounted) {
  // Builds a second app straight from the configuration, without the probe routes, so the count
  // covers the site's own handlers alone: 6 + 20 + 4 + 5 = 35. Adding or removing a stage, guard
  // or route handler means updating that sum. The configuration is passed by pointer and is
  // declared first, so it outlives the app.
  auto cfg = site_config();
  cfg.SeedEnabled = false;
  auto app = app::NewApp(&cfg);
  ASSERT_TRUE(app);
  // 6 stages (CORS, static, session, current user, flash, build hash), 20 handlers of the 17
  // routes outside the groups, 2 + 2 group guards, 1 + 4 handlers in the groups.
  EXPECT_EQ((*app)->handler_count(), 35u);
}

// Checks which source wins for each template key: the page, the request's shared data or the
// built-in defaults. Only the keys listed in a row are compared.
TEST_F(Pages, SharedAndPageDataAndTheirMergeOrders) {
  Browser b(port());
  struct Case {
    std::string path;
    std::vector<std::pair<std::string, std::string>> want;
  };
  // The reset token shows two steps: the query decodes to " tok<en> ", the blanks are trimmed, and
  // the template escapes the rest to "tok&lt;en&gt;". A default fills a key only when it is
  // absent, so "/probe/empty-title" keeps its empty title while "/probe/defaults-public" gets
  // "Halvora".
  const std::vector<Case> cases = {
      {"/",
       {{"title", "Home"},
        {"nav", "home"},
        {"bar", "public"},
        {"page", "home"},
        {"build", "b-42"},
        {"user", ""},
        {"lang", ""},
        {"theme", ""},
        {"ok", ""}}},
      {"/signup", {{"title", "Sign up"}, {"nav", "public"}, {"page", "signup"}}},
      {"/login", {{"title", "Login"}, {"nav", "public"}, {"page", "login"}}},
      {"/verify-notice", {{"title", "Verifica email"}, {"page", "verify_notice"}}},
      {"/forbidden", {{"title", "Forbidden"}, {"page", "forbidden"}}},
      {"/forgot-password", {{"title", "Forgot password"}, {"page", "forgot_password"}}},
      {"/reset-password?token=%20tok%3Cen%3E%20",
       {{"title", "Reset password"}, {"token", "tok&lt;en&gt;"}}},
      {"/reset-password", {{"token", ""}}},
      // Public pages: the page's keys hide shared ones.
      {"/probe/merge-public", {{"title", "page"}, {"email", "shared@example.com"}}},
      // Administration pages: the shared data hides the page's keys.
      {"/probe/merge-admin", {{"title", "shared"}, {"nav", "admin"}, {"bar", "admin"}}},
      {"/probe/defaults-public", {{"title", "Halvora"}, {"nav", "public"}}},
      {"/probe/defaults-private", {{"title", "Halvora"}, {"nav", "private"}, {"bar", "private"}}},
      {"/probe/empty-title", {{"title", ""}, {"nav", "public"}}},
      {"/probe/render-twice", {{"title", "Halvora"}, {"token", ""}, {"page", "home"}}},
  };
  for (const auto& tc : cases) {
    auto r = b.get(tc.path);
    ASSERT_TRUE(r) << tc.path;
    // The body is printed because a failed render explains itself there.
    EXPECT_EQ(r->status, 200) << tc.path << ": " << r->body;
    EXPECT_EQ(r->header("Content-Type"), "text/html; charset=utf-8") << tc.path;
    for (const auto& [key, value] : tc.want)
      EXPECT_EQ(probe(r->body, key), value) << tc.path << " " << key;
  }
}

// A render that fails must leave no trace of the HTML reply. That holds only if the page is
// completed before its headers and body are committed; otherwise the 500 would carry the page's
// content type, its policy header or half a page.
TEST_F(Pages, RenderFailuresSendNoHtml) {
  Browser b(port());
  for (std::string_view path : {"/probe/missing-page", "/probe/broken-page"}) {
    auto r = b.get(path);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 500) << path;
    EXPECT_EQ(r->header("Content-Type"), "text/plain; charset=utf-8") << path;
    EXPECT_THAT(r->body, Not(HasSubstr("<main>"))) << path;
    EXPECT_FALSE(r->has("Content-Security-Policy")) << path;
  }
  auto r = b.get("/probe/missing-page");
  EXPECT_THAT(r->body, HasSubstr("web/templates/public/no_such_page.html"));
}

// One account's life from sign-up to password reset. The steps depend on their order: each uses
// the account, session or mailed token left by those before it.
TEST_F(Pages, AccountMessagesRedirectsAndStatuses) {
  const std::string email = "journey@example.com";
  // The markup, quotes and trailing blank exercise form encoding and show that passwords are kept
  // exactly. The plain "s3cr3t" in the middle would survive HTML escaping, so searching for it
  // finds the password even in escaped output.
  const std::string password = "Pw<b>\"s3cr3t\" ";
  Browser b(port());

  // Sign-up: success, then the same address again, then blank input.
  auto r = b.post("/signup", form({{"email", "  " + email + " "}, {"password", password}}));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 302);
  EXPECT_EQ(r->header("Location"), "/verify-notice");
  r = b.get("/verify-notice");
  // The message is set by the sign-up request and printed by the page after the redirect. The
  // template turns its apostrophe into &#39;.
  EXPECT_EQ(probe(r->body, "ok"),
            "Registrazione completata. Controlla la tua email per verificare l&#39;account.");
  r = b.get("/verify-notice");
  EXPECT_EQ(probe(r->body, "ok"), "");  // shown once

  struct FormCase {
    std::string name, path, body;
    std::string err, ok, email;  // "<absent>" where the page shows none
  };
  const std::vector<FormCase> forms = {
      {"signup taken", "/signup", form({{"email", " " + email + "\t"}, {"password", "x"}}),
       "Email gia registrata", "", email},
      {"signup blank password", "/signup", form({{"email", "new1@example.com"}, {"password", ""}}),
       "Impossibile completare la registrazione", "", "new1@example.com"},
      {"signup blank email", "/signup", form({{"email", "  "}, {"password", "pw"}}),
       "Impossibile completare la registrazione", "", ""},
      {"login unverified", "/login", form({{"email", email}, {"password", password}}),
       "Email non verificata. Controlla la posta.", "", email},
      {"login wrong password", "/login", form({{"email", kAdminEmail}, {"password", "nope"}}),
       "Credenziali non valide", "", std::string(kAdminEmail)},
      {"login unknown", "/login", form({{"email", "ghost@example.com"}, {"password", "x"}}),
       "Credenziali non valide", "", "ghost@example.com"},
      {"forgot unknown", "/forgot-password", form({{"email", "ghost@example.com"}}), "",
       "Se l&#39;account esiste, riceverai una email con le istruzioni.", ""},
      {"reset without token", "/reset-password", form({{"password", "newpass"}}),
       "Token non valido", "", ""},
      {"reset token in the body only", "/reset-password",
       form({{"token", "abc"}, {"password", "newpass"}}), "Token non valido", "", ""},
  };
  for (const auto& tc : forms) {
    r = b.post(tc.path, tc.body);
    ASSERT_TRUE(r) << tc.name;
    EXPECT_EQ(r->status, 200) << tc.name;
    EXPECT_EQ(probe(r->body, "err"), tc.err) << tc.name;
    EXPECT_EQ(probe(r->body, "ok"), tc.ok) << tc.name;
    EXPECT_EQ(probe(r->body, "email"), tc.email) << tc.name;
    // The "login unverified" row is the one that posts this password, so it is the row where this
    // check bites.
    EXPECT_THAT(r->body, Not(HasSubstr("s3cr3t"))) << tc.name << ": a password shown back";
  }

  // Verification: blank and unknown tokens, then the mailed one.
  r = b.get("/verify-email?token=%20");
  // "%20" trims to nothing and gets the shorter message. A token that has text but matches nothing
  // gets the one that also mentions expiry.
  EXPECT_EQ(probe(r->body, "err"), "Token non valido");
  EXPECT_EQ(probe(r->body, "title"), "Verifica email");
  r = b.get("/verify-email?token=bogus");
  EXPECT_EQ(probe(r->body, "err"), "Token non valido o scaduto");
  std::string token = mailed_token("data/emails", email, "/verify-email");
  ASSERT_FALSE(token.empty());
  // The added blanks are escaped so that they reach the handler, which must trim them before
  // looking the token up.
  r = b.get("/verify-email?token=" + services::detail::queryEscape(" " + token + " "));
  EXPECT_EQ(r->status, 302);
  EXPECT_EQ(r->header("Location"), "/login");
  r = b.get("/login");
  EXPECT_EQ(probe(r->body, "ok"), "Email verificata. Ora puoi accedere.");

  // Login, the welcome page with the user, logout.
  ASSERT_TRUE(b.login("  " + email, password));
  r = b.get("/welcome");
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(probe(r->body, "ok"), "Login effettuato");
  // The probe prints the address and role joined by a slash. The address is the stored, trimmed
  // one, although the login was typed with leading blanks.
  EXPECT_EQ(probe(r->body, "user"), email + "/user");
  EXPECT_EQ(probe(r->body, "bar"), "private");
  r = b.post("/logout", "");
  EXPECT_EQ(r->status, 302);
  EXPECT_EQ(r->header("Location"), "/login");
  r = b.get("/login");
  // Logout has to drop the user yet still carry this message to the next page.
  EXPECT_EQ(probe(r->body, "ok"), "Logout effettuato");
  EXPECT_EQ(probe(r->body, "user"), "");
  r = b.get("/welcome");
  EXPECT_EQ(r->header("Location"), "/login");
  // Logout without a user still says goodbye.
  Browser stranger(port());
  r = stranger.post("/logout", "");
  EXPECT_EQ(r->header("Location"), "/login");
  EXPECT_EQ(probe(stranger.get("/login")->body, "ok"), "Logout effettuato");

  // Forgotten password and reset.
  r = b.post("/forgot-password", form({{"email", " " + email}}));
  // The same text as for the unknown address above, so the reply does not tell whether an account
  // exists.
  EXPECT_EQ(probe(r->body, "ok"),
            "Se l&#39;account esiste, riceverai una email con le istruzioni.");
  EXPECT_EQ(probe(r->body, "email"), "");
  token = mailed_token("data/emails", email, "/reset-password");
  ASSERT_FALSE(token.empty());
  const std::string reset = "/reset-password?token=" + services::detail::queryEscape(token);
  r = b.post("/reset-password?token=nope", form({{"password", "brand-new"}}));
  EXPECT_EQ(probe(r->body, "err"), "Token non valido o scaduto");
  // The refused token is printed again, so the form can be sent once more with it.
  EXPECT_EQ(probe(r->body, "token"), "nope");
  r = b.post(reset, form({{"password", ""}}));  // a blank password keeps the token usable
  // The blank password gets the same message as a bad token. The next post reuses the same link
  // and must succeed, which proves that the refusal did not use the token up.
  EXPECT_EQ(probe(r->body, "err"), "Token non valido o scaduto");
  r = b.post(reset, form({{"password", "brand-new"}}));
  EXPECT_EQ(r->status, 302);
  EXPECT_EQ(r->header("Location"), "/login");
  EXPECT_EQ(probe(b.get("/login")->body, "ok"), "Password aggiornata. Effettua il login.");
  // The old password must stop working as well as the new one starting to. It is tried first,
  // while this browser is still logged out.
  EXPECT_FALSE(b.login(email, password));
  EXPECT_TRUE(b.login(email, "brand-new"));
}

TEST_F(Pages, SignupWhoseMailFailsKeepsTheAccount) {
  // The sink cannot write while its directory is a plain file.
  fs::create_directories("data/emails");
  // Moving the directory aside keeps the mails already written. Creating it first gives the rename
  // something to move even when no mail has been sent yet.
  fs::rename("data/emails", "data/emails.away");
  std::ofstream("data/emails") << "not a directory";
  Browser b(port());
  const std::string body = form({{"email", "nomail@example.com"}, {"password", "pw-nomail"}});
  auto r = b.post("/signup", body);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(probe(r->body, "err"), "Impossibile completare la registrazione");
  // The plain file has to go first, because a directory cannot be renamed over a regular file.
  fs::remove("data/emails");
  fs::rename("data/emails.away", "data/emails");
  r = b.post("/signup", body);
  // Mail works again by now, so this refusal can only come from the account that the failed
  // sign-up left behind.
  EXPECT_EQ(probe(r->body, "err"), "Email gia registrata");
}

TEST_F(Pages, InputLookupOrder) {
  // Most posts here lack a valid password on purpose: the login page then shows the address it
  // used, which tells the source that won.
  Browser b(port());
  // The query string wins over the body; the body wins over nothing.
  auto r = b.post("/login?email=%20query%40example.com", form({{"email", "body@example.com"}}));
  EXPECT_EQ(probe(r->body, "email"), "query@example.com");
  r = b.post("/login", form({{"email", "body@example.com"}}));
  EXPECT_EQ(probe(r->body, "email"), "body@example.com");
  // Multipart bodies, as a browser sends them for enctype="multipart/form-data".
  std::string multipart = "--B\r\nContent-Disposition: form-data; name=\"email\"\r\n\r\n " +
                          std::string(kAdminEmail) +
                          "\r\n--B\r\nContent-Disposition: form-data; name=\"password\"\r\n\r\n" +
                          std::string(kSeedPassword) + "\r\n--B--\r\n";
  // Both fields must be read from the parts for this login to succeed. The address part starts
  // with a blank, so trimming applies to multipart input too.
  r = b.request("POST", "/login", {"Content-Type: multipart/form-data; boundary=B"}, multipart);
  EXPECT_EQ(r->status, 302);
  EXPECT_EQ(r->header("Location"), "/welcome");
  // Passwords are not trimmed.
  Browser c(port());
  // The address with blanks on both sides is accepted next, so the refusal here comes from the
  // password's leading blank.
  EXPECT_FALSE(c.login(kAdminEmail, " " + std::string(kSeedPassword)));
  EXPECT_TRUE(c.login(" " + std::string(kAdminEmail) + " "));
}

// An id known before a login must not become a logged-in one. The login has to issue a new id and
// leave the old one naming no user.
TEST_F(Pages, LoginMovesTheSessionToAFreshID) {
  Browser victim(port());
  ASSERT_TRUE(victim.get("/"));
  const std::string planted = victim.session();
  ASSERT_FALSE(planted.empty());
  ASSERT_TRUE(victim.login(kAdminEmail));
  EXPECT_NE(victim.session(), planted);
  EXPECT_EQ(victim.get("/welcome")->status, 200);
  Browser attacker(port());
  // The second browser presents the id from before the login, as someone who had planted it would.
  attacker.set_session(planted);
  auto r = attacker.get("/admin");
  EXPECT_EQ(r->header("Location"), "/login");
  // A retired id is answered without a cookie for a while (so that it cannot replace the
  // victim's newer one); it still names nothing, however often it is sent.
  EXPECT_EQ(r->header("Set-Cookie"), "");
  EXPECT_EQ(attacker.get("/welcome")->header("Location"), "/login");
}

TEST_F(Pages, AStaleUserIDTurnsAnonymous) {
  signup_verified("stale@example.com", "stale-pass");
  Browser b(port());
  ASSERT_TRUE(b.login("stale@example.com", "stale-pass"));
  // Deletes the row behind the application's back, so the session still holds an id that matches
  // no user.
  ASSERT_TRUE(site_->db().exec("DELETE FROM users WHERE email = 'stale@example.com'"));
  auto r = b.get("/welcome");
  EXPECT_EQ(r->header("Location"), "/login");
  // The key is gone: the session now holds nothing that names a user.
  auto page = b.get("/");
  EXPECT_EQ(probe(page->body, "user"), "");
}

// Races two requests on one session: one finds a stale user id and removes it while the other
// saves a valid id. Removal must apply only if the stale value is still there, since an
// unconditional one could erase the new login.
TEST_F(Pages, RemovingAStaleIDNeverWipesAUserIDSavedMeanwhile) {
  const std::string valid = user_id(kUserEmail);
  ASSERT_FALSE(valid.empty());
  // A fresh random id, so it matches no row in users.
  const std::string stale = core::uuid_v4();
  Browser b(port());
  ASSERT_TRUE(b.get("/probe/set-user?id=" + stale));
  const std::string sid = b.session();
  int lost = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // Stops at 150 rounds or 20 seconds, whichever comes first, so a slow machine runs fewer rounds
  // instead of hanging.
  for (int round = 0; round < 150 && std::chrono::steady_clock::now() < deadline; ++round) {
    Browser setter(port()), reader(port());
    setter.set_session(sid);
    reader.set_session(sid);
    // Plants the stale id again, because the round before left the valid one in the session.
    ASSERT_TRUE(setter.get("/probe/set-user?id=" + stale));
    // Both threads spin on this flag so that their requests start close together. Without it, the
    // time taken to start the second thread could keep them from overlapping.
    std::atomic<bool> go{false};
    std::thread t1([&] {
      while (!go) std::this_thread::yield();
      reader.get("/healthz");
    });
    std::thread t2([&] {
      while (!go) std::this_thread::yield();
      // Evaluated left to right, so the delay runs through 0, 20, 40 up to 120 microseconds and
      // then starts over; round 9 waits 2 * 20 = 40. This moves the save across the other
      // request's read and removal.
      std::this_thread::sleep_for(std::chrono::microseconds(round % 7 * 20));
      setter.get("/probe/set-user?id=" + valid);
    });
    go = true;
    t1.join();
    t2.join();
    Browser check(port());
    check.set_session(sid);
    std::string body = check.get("/")->body;
    // The valid id must survive in either order, so there is a single right answer once both
    // threads have been joined.
    if (probe(body, "user") != std::string(kUserEmail) + "/user") {
      // Prints the page for the first loss alone; the total is checked after the loop.
      if (lost++ == 0) ADD_FAILURE() << body;
    }
  }
  EXPECT_EQ(lost, 0);
}

// Two tabs share one cookie jar. A page request of one tab leaves with the cookie from before
// the other tab's login and its reply arrives after the login's: the jar keeps the last cookie
// it is given, and the login must still hold. The same when the page request is the one that
// drops a stale user id.
TEST_F(Pages, APageRequestOverlappingALoginKeepsTheLogin) {
  signup_verified("gone@example.com", "gone-pass");
  struct Case {
    const char* name;
    bool stale_user;
  };
  // The stale case comes with its own login and deletion, and it runs once because the account is
  // gone afterwards.
  for (const Case& tc : {Case{"anonymous session", false}, Case{"stale user id", true}}) {
    SCOPED_TRACE(tc.name);
    Browser page_tab(port());
    if (tc.stale_user) {
      ASSERT_TRUE(page_tab.login("gone@example.com", "gone-pass"));
      ASSERT_TRUE(site_->db().exec("DELETE FROM users WHERE email = 'gone@example.com'"));
    } else {
      ASSERT_TRUE(page_tab.get("/"));
    }
    const std::string before = page_tab.session();
    // Starts from the same cookie as the page tab, as two tabs of one browser would. Separate
    // Browser objects let the page tab keep the old cookie after this one logs in, so the overlap
    // is replayed in a fixed order without threads.
    Browser login_tab(port());
    login_tab.set_session(before);
    ASSERT_TRUE(login_tab.login(kAdminEmail));
    ASSERT_TRUE(page_tab.get("/"));  // sent with `before`, answered after the login
    // Works out what the shared jar would hold. If the late page reply set no new cookie, the page
    // tab still has the old id and the login's cookie was the last one given; otherwise the page's
    // cookie replaced it.
    const std::string jar = page_tab.session() == before ? login_tab.session() : page_tab.session();
    Browser next(port());
    next.set_session(jar);
    EXPECT_EQ(next.get("/admin")->status, 200);
  }
}

TEST_F(Pages, ConcurrentVisitorsKeepTheirOwnSessions) {
  const std::vector<std::string> emails = {"demo1@example.com", "demo2@example.com",
                                           "demo3@example.com", std::string(kAdminEmail)};
  // The threads count failures here and leave the assertion to the main thread. A failed login
  // adds one and ends its thread.
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (const auto& email : emails) {
    // Each thread gets its own copy of the address and so does not depend on the loop variable.
    threads.emplace_back([&, email] {
      Browser b(port());
      if (!b.login(email)) {
        ++wrong;
        return;
      }
      for (int i = 0; i < 20; ++i) {
        auto r = b.get("/welcome");
        if (!r || probe(r->body, "user").rfind(email, 0) != 0) ++wrong;
      }
    });
  }
  // Every thread must be joined before the count is final, and destroying a thread that is still
  // joinable would end the program.
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong, 0);
}

}  // namespace
}  // namespace halvora::e2e
