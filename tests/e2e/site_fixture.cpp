/*
 * Starts a whole site for page tests and plays the visitor against it. ScratchSite lays out web/
 * in a temporary directory, makes that the working directory and only then calls start_site(),
 * which builds the application, serves it on a free loopback port and opens a database handle from
 * the same settings. Browser sends requests to that port and carries the session cookie between
 * them, while probe() and mailed_token() read results back out of pages and the mail directory.
 */
#include "tests/e2e/site_fixture.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <regex>

#include "lib/core/random.h"
#include "lib/web/form.h"
#include "src/app/app.h"
#include "src/services/auth_service.h"
#include "src/services/auth_service_internal.h"

namespace halvora::e2e {

namespace fs = std::filesystem;

config::Config site_config() {
  config::Config c;
  c.AppName = "halvora";
  c.Env = "develop";
  c.Port = "0";
  c.BaseURL = "http://localhost:3000";
  c.BuildHash = "b-42";
  c.CORS.Origins = {"http://localhost:3000", "https://*.example.com"};
  c.CORS.Headers = {"Origin", "Content-Type", "Accept", "Authorization", "HX-Request"};
  c.CORS.Methods = {"GET", "POST", "PUT", "PATCH", "DELETE", "OPTIONS"};
  c.CORS.Credentials = true;
  c.SessionKey = std::string(kCookieName);
  c.DBDriver = "sqlite";
  // A relative path, so the database belongs to the directory that is current when it is opened;
  // ScratchSite changes directory first, which gives each site its own file.
  c.SQLitePath = "data/app.sqlite3";
  c.AutoMigrate = true;
  c.SeedEnabled = true;
  c.SeedPassword = std::string(kSeedPassword);
  c.EmailSinkDir = "data/emails";
  c.SMTP.Host = "localhost";
  c.SMTP.Port = 1025;
  c.SMTP.From = "no-reply@localhost";
  // Inside tests/redis/with_redis.sh the same suites run on the Redis session store, each
  // site under a key prefix of its own.
  if (const char* url = std::getenv("HALVORA_TEST_REDIS_URL"); url != nullptr && *url != '\0') {
    c.SessionStore = "redis";
    c.RedisURL = url;
    // The prefix is drawn anew on each call, so code that must see the same sessions has to share
    // one Config instead of calling site_config() again.
    c.SessionPrefix = "e2e:" + core::uuid_v4() + ":";
  }
  return c;
}

namespace {

void write(const fs::path& p, std::string_view text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

}  // namespace

void write_probe_templates(const fs::path& root) {
  const fs::path t = root / "web/templates";
  // Each value ends at '|' and the opening tag ends in '>', because probe() accepts a key only
  // after one of these characters or at the start of the text.
  write(t / "layout.html",
        "<main>title={{.Title}}|nav={{.NavSection}}|ok={{.FlashSuccess}}|err={{.FlashError}}|"
        "email={{.Email}}|token={{.Token}}|lang={{.UserLang}}|theme={{.UserTheme}}|"
        "user={{with .CurrentUser}}{{.Email}}/{{.Role}}{{end}}|build={{.BuildHash}}|"
        "{{template \"navbar\" .}}|{{template \"content\" .}}|</main>");
  write(t / "public/_navbar.html", "{{define \"navbar\"}}bar=public{{end}}");
  write(t / "private/_navbar.html", "{{define \"navbar\"}}bar=private{{end}}");
  write(t / "admin/_navbar.html", "{{define \"navbar\"}}bar=admin{{end}}");
  write(t / "partials/language_dropdown.html", "{{define \"lang\"}}{{end}}");
  write(t / "public/_flash.html", "{{define \"flash\"}}{{end}}");
  for (const char* page : {"home", "signup", "login", "verify_notice", "forbidden",
                           "forgot_password", "reset_password"}) {
    write(t / "public" / (std::string(page) + ".html"),
          std::string("{{define \"content\"}}page=") + page + "{{end}}");
  }
  write(t / "private/welcome.html", "{{define \"content\"}}page=welcome{{end}}");
  write(t / "admin/dashboard.html", "{{define \"content\"}}page=dashboard{{end}}");
  // Prints view=users, not page=users: the table prints its page number as page=, and probe()
  // returns the first match. The q= and page= inside the table's link follow '?' and ';', so
  // probe() passes over them.
  write(t / "admin/users/index.html",
        "{{define \"content\"}}view=users|{{template \"users_table\" .}}{{end}}");
  write(t / "admin/users/_table.html",
        "{{define \"users_table\"}}{{with .PageData}}total={{.Total}}|page={{.Page}}|"
        "size={{.PageSize}}|pages={{.TotalPages}}|sort={{.Sort}}|dir={{.Dir}}|q={{.Q}}|"
        "next={{.NextPage}}|prev={{.PrevPage}}|"
        "{{range .Users}}<tr title=\"{{.Name}}\"><td>{{.Name}}</td>"
        "<td><a href=\"{{.Email}}\">{{.Email}}</a></td></tr>{{end}}"
        "<a href=\"/admin/users?q={{.Q}}&amp;page={{.NextPage}}\">next</a>"
        "{{end}}{{end}}");
  write(t / "admin/users/_modal.html",
        "{{define \"users_modal\"}}<dialog aria-label=\"{{.User.Name}}\">id={{.User.ID}}|"
        "name={{.User.Name}}|<a href=\"{{.User.Email}}\">{{.User.Email}}</a>|"
        "role={{.User.Role}}|lang={{.User.Properties.Lang}}|</dialog>{{end}}");
}

// Walks through the occurrences of "key=" until one starts a field. In "<main>title=Home|" the key
// title is found at 6, right after '>', its value starts at 12 and the '|' at 16 ends it, giving
// "Home".
std::string probe(std::string_view body, std::string_view key) {
  std::string needle = std::string(key) + "=";
  std::size_t at = 0;
  while ((at = body.find(needle, at)) != std::string_view::npos) {
    if (at == 0 || body[at - 1] == '|' || body[at - 1] == '>') {
      std::size_t start = at + needle.size();
      // Without a closing '|' the count exceeds what is left, and substr() cuts it to the rest of
      // the body.
      return std::string(body.substr(start, body.find('|', start) - start));
    }
    at += needle.size();
  }
  return "<absent>";
}

// The result is never null: if the application cannot be built, the test is marked failed and the
// Site comes back without server or database. EXPECT is used because the ASSERT macros need a
// function returning void.
std::unique_ptr<Site> start_site(const config::Config& cfg,
                                 const std::function<void(web::App&)>& extra) {
  auto site = std::make_unique<Site>();
  auto app = app::NewApp(&cfg);
  EXPECT_TRUE(app.has_value()) << app.error().text();
  if (!app) return site;
  site->app = *app;
  // Runs before the server listens, so the added routes are in place for the first request.
  if (extra) extra(*site->app);
  web::ServerOptions opts;
  opts.banner = false;
  opts.io_threads = 2;
  opts.spare_threads = 16;
  site->server = std::make_unique<web::Server>(site->app, opts);
  // Port 0 lets the system pick a free port; the number is known only after listen() and is read
  // back below.
  EXPECT_TRUE(site->server->listen("127.0.0.1:0").has_value());
  EXPECT_TRUE(site->server->start().has_value());
  site->port = site->server->port();
  auto database = db::Open(&cfg);
  EXPECT_TRUE(database.has_value());
  if (database) site->db = *database;
  return site;
}

ScratchSite::ScratchSite(std::string_view name, Templates templates,
                         const std::function<void(web::App&)>& extra)
    : ScratchSite(name, templates, site_config(), extra) {}

ScratchSite::ScratchSite(std::string_view name, Templates templates, const config::Config& cfg,
                         const std::function<void(web::App&)>& extra)
    : dir_(name), root_(dir_.path()) {
  EXPECT_FALSE(dir_.error()) << dir_.error().message();
  const fs::path source = fs::path(HALVORA_SOURCE_DIR) / "web";
  // fs::copy() creates the target directory but not its parents, so web/ must exist first.
  fs::create_directories(root_ / "web");
  fs::copy(source / "emails", root_ / "web/emails", fs::copy_options::recursive);
  fs::copy(source / "static", root_ / "web/static", fs::copy_options::recursive);
  if (templates == Templates::kReal) {
    fs::copy(source / "templates", root_ / "web/templates", fs::copy_options::recursive);
  } else {
    write_probe_templates(root_);
  }
  // The working directory belongs to the whole process, so sites alive together must be destroyed
  // in reverse order of creation for each to restore the right one.
  old_cwd_ = fs::current_path();
  fs::current_path(root_);
  // Comes last, because the relative paths in the settings must resolve inside the scratch
  // directory.
  site_ = start_site(cfg, extra);
}

ScratchSite::~ScratchSite() {
  // The site stops while its directory is still current; dir_, declared first in the class, is
  // destroyed after the other members.
  site_.reset();
  fs::current_path(old_cwd_);
}

std::string ScratchSite::user_id(std::string_view email) const {
  auto row = site_->db->first("SELECT id FROM users WHERE email = ?", {std::string(email)});
  // A failed query and a query without a matching row both give empty text.
  return row && *row ? (**row).text(0) : std::string();
}

// Opens a new connection for each call, so the session cookie is the only state that links two
// requests.
std::optional<Reply> Browser::request(std::string_view method, std::string_view target,
                                      std::vector<std::string> headers, std::string_view body) {
  Client client(port_);
  if (!session_.empty()) headers.push_back("Cookie: " + std::string(kCookieName) + "=" + session_);
  auto reply = client.request(method, target, headers, body);
  // A reply without Set-Cookie leaves the stored session as it was.
  if (reply && reply->has("Set-Cookie")) session_ = cookie_id(reply->header("Set-Cookie"));
  return reply;
}

std::optional<Reply> Browser::get(std::string_view target, std::vector<std::string> headers) {
  return request("GET", target, std::move(headers), {});
}

std::optional<Reply> Browser::post(std::string_view target, std::string_view body,
                                   std::vector<std::string> headers) {
  headers.push_back("Content-Type: application/x-www-form-urlencoded");
  return request("POST", target, std::move(headers), body);
}

// The redirect is not followed; a missing reply, another status or another target counts as a
// failed login.
bool Browser::login(std::string_view email, std::string_view password) {
  auto reply = post("/login", form({{"email", email}, {"password", password}}));
  return reply && reply->status == 302 && reply->header("Location") == "/welcome";
}

std::string form(std::initializer_list<std::pair<std::string_view, std::string_view>> fields) {
  std::string out;
  for (const auto& [k, v] : fields) {
    if (!out.empty()) out += '&';
    out += services::detail::queryEscape(k) + "=" + services::detail::queryEscape(v);
  }
  return out;
}

// Mails are ranked by comparing file names as text, so the greatest name counts as the newest.
std::string mailed_token(const fs::path& sink_dir, std::string_view to, std::string_view path) {
  std::string newest_name, token;
  std::error_code ec;
  const std::string who = "__email__" + std::string(to);
  const std::regex re(std::string(path) + "\\?token=([A-Za-z0-9_%-]+)");
  // With the error code overload a missing directory yields no entries instead of throwing, and
  // the result is empty.
  for (const auto& entry : fs::directory_iterator(sink_dir, ec)) {
    std::string name = entry.path().filename().string();
    if (!name.ends_with(".txt") || name.find(who) == std::string::npos) continue;
    std::ifstream in(entry.path());
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::smatch m;
    // Only mails holding a link with this path compete, so a later mail of another kind does not
    // hide the wanted one.
    if (std::regex_search(text, m, re) && name > newest_name) {
      newest_name = name;
      token = web::form_decode(m[1].str());
    }
  }
  return token;
}

}  // namespace halvora::e2e
