// The assembled application over real loopback sockets: the framework's replies, static files,
// the session cookie, flash, CORS, and requests that keep flowing while handlers block.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include "lib/core/random.h"
#include "lib/core/testing/temp_dir.h"
#include "lib/web/server.h"
#include "src/app/app.h"
#include "tests/e2e/http_client.h"
#include "tests/e2e/site_fixture.h"
#include "tests/e2e/test_routes.h"

namespace halvora::e2e {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;

// The same instant as kFileDate, once for setting a file's time and once as HTTP writes it. Change
// both together.
constexpr std::time_t kFileTime = 1'704'164'645;  // Tue, 02 Jan 2024 03:04:05 GMT
constexpr const char* kFileDate = "Tue, 02 Jan 2024 03:04:05 GMT";
constexpr const char* kCss = "body { color: #222; }\n";

// The page tests' configuration (paths relative to the suite's scratch working directory)
// without the seed, with another build hash and no base address.
config::Config test_config() {
  // A copy, so a test can go on to alter its own configuration, as the production and CORS tests
  // do.
  config::Config c = site_config();
  c.BaseURL.clear();
  c.BuildHash = "b-123";
  c.SeedEnabled = false;
  c.SeedPassword.clear();
  return c;
}

// The application with the test routes on an ephemeral loopback port.
struct Running {
  std::shared_ptr<web::App> app;
  // Declared after app and therefore destroyed before it, so the server is gone before this
  // reference to the application is dropped.
  std::unique_ptr<web::Server> server;
  std::uint16_t port = 0;
};

// Builds the application, adds the test routes, then listens, starts and reads back the port, in
// that order. The gate is needed only by tests that hold handlers; the others leave it null.
Running start(const config::Config& cfg, web::ServerOptions opts = {}, Gate* gate = nullptr) {
  Running r;
  auto app = app::NewApp(&cfg);
  EXPECT_TRUE(app.has_value()) << app.error().text();
  // EXPECT does not leave the function, so this return keeps a failed result from being
  // dereferenced. The caller then has no server and port 0.
  if (!app) return r;
  r.app = *app;
  // Added before the server exists, so no request can arrive while the routes are still changing.
  add_test_routes(*r.app, gate);
  opts.banner = false;
  // Small thread counts for tests that do not choose their own: 0 I/O threads become 2, and 256
  // spare threads become 16. A test therefore cannot ask for exactly 256 here.
  if (opts.io_threads == 0) opts.io_threads = 2;
  if (opts.spare_threads == 256) opts.spare_threads = 16;
  r.server = std::make_unique<web::Server>(r.app, opts);
  // Port 0 lets the system pick a free one, so several servers can run side by side; the real
  // number is known only after listening.
  auto listened = r.server->listen("127.0.0.1:0");
  EXPECT_TRUE(listened.has_value()) << listened.error().text();
  EXPECT_TRUE(r.server->start().has_value());
  r.port = r.server->port();
  return r;
}

void write_file(const fs::path& p, std::string_view content) {
  fs::create_directories(p.parent_path());
  // The stream is a temporary that closes at the end of this statement. That has to happen before
  // the times are set, because a later write would move the modification time again.
  std::ofstream(p, std::ios::binary) << content;
  // Access time first, then modification time; the second is what Last-Modified and
  // If-Modified-Since are compared with.
  timeval times[2] = {{kFileTime, 0}, {kFileTime, 0}};
  ::utimes(p.c_str(), times);
}

// Every test runs in a scratch directory holding web/static, as the server finds it at run time.
class E2E : public ::testing::Test {
 protected:
  // Lays out the files once for the suite and moves the whole process into the scratch directory,
  // because the configured paths are relative.
  static void SetUpTestSuite() {
    dir_ = std::make_unique<core::testing::TempDir>("e2e");
    root_ = dir_->path();
    write_file(root_ / "web/static/app.css", kCss);
    write_file(root_ / "web/static/docs/index.html", "<!doctype html><p>docs</p>");
    // An extension with no well-known type, so the HTML type expected for it has to come from the
    // content.
    write_file(root_ / "web/static/page.xyz", "<!DOCTYPE html><html></html>");
    fs::create_directories(root_ / "web/static/empty");
    // One level above the static root: "/static/../secret.txt" would reach exactly this file if
    // the dots were followed.
    write_file(root_ / "web/secret.txt", "top secret");
    old_cwd_ = fs::current_path();
    fs::current_path(root_);
  }
  static void TearDownTestSuite() {
    // Leaves the directory before its owner is released, so the process does not stand in a
    // directory that is going away.
    fs::current_path(old_cwd_);
    dir_.reset();
  }
  static inline std::unique_ptr<core::testing::TempDir> dir_;
  static inline fs::path root_, old_cwd_;
};

// The fixed 4 and the [89ab] are the version and variant digits of a random UUID. The age is 24
// hours in seconds. There is no "secure" here; the production test expects it.
const std::string kCookieRe =
    "halvora_session=[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}; "
    "max-age=86400; path=/; HttpOnly; SameSite=Lax";

// Sends raw bytes, since some cases are not valid HTTP. A request refused while it is being read
// gets no session cookie, while a 404 or 405 from the router does, because it has passed the
// session stages.
TEST_F(E2E, FrameworkReplies) {
  Running srv = start(test_config());
  struct Case {
    std::string name;
    std::string raw;
    int status;
    std::string body;  // "*": any non-empty text
    bool head = false;
    std::string allow = "";
    bool cookie = true;  // the reply passed the session stages
  };
  // A request whose request line and headers take exactly `size` bytes.
  auto sized_header = [](std::size_t size) {
    // The pad fills what the fixed start and the final four bytes, two CRLF pairs, leave over. The
    // start is 39 bytes, so 4096 needs 4053 letters. A size below 43 would wrap around, as the
    // subtraction is unsigned.
    std::string start = "GET /healthz HTTP/1.1\r\nHost: x\r\nX-Pad: ";
    return start + std::string(size - start.size() - 4, 'a') + "\r\n\r\n";
  };
  // Limits are tested on both sides: 4096 header bytes pass and 4097 give 431; a body of 4194304
  // bytes is read and then meets a 405, while one byte more is refused from its Content-Length,
  // with no body sent. A 404 drops the query and escapes the path for HTML, but leaves %3C
  // undecoded.
  const std::vector<Case> cases = {
      {"health", "GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n", 200, "OK"},
      {"head", "HEAD /healthz HTTP/1.1\r\nHost: x\r\n\r\n", 200, "", true},
      {"case and trailing slash", "GET /HealthZ/ HTTP/1.1\r\nHost: x\r\n\r\n", 200, "OK"},
      {"other method", "POST /healthz HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n", 405,
       "Method Not Allowed", false, "GET, HEAD"},
      {"not found", "GET /nope?q=1 HTTP/1.1\r\nHost: x\r\n\r\n", 404, "Cannot GET /nope"},
      {"not found, escaped", "GET /a<b>%3C HTTP/1.1\r\nHost: x\r\n\r\n", 404,
       "Cannot GET /a&lt;b&gt;%3C"},
      {"unknown method", "BREW /healthz HTTP/1.1\r\nHost: x\r\n\r\n", 400, "Invalid http method",
       false, "", false},
      {"method not a token", "G@T /healthz HTTP/1.1\r\nHost: x\r\n\r\n", 400, "Invalid http method",
       false, "", false},
      {"malformed", "GET /healthz HTTP/1.1\r\nHost: x\r\nContent-Length: 1x\r\n\r\n", 400, "*",
       false, "", false},
      {"body too large", "POST /healthz HTTP/1.1\r\nHost: x\r\nContent-Length: 4194305\r\n\r\n",
       413, "Request Entity Too Large", false, "", false},
      {"headers at the limit", sized_header(4096), 200, "OK"},
      {"headers too large", sized_header(4097), 431, "Request Header Fields Too Large", false, "",
       false},
      {"body at the limit",
       "POST /healthz HTTP/1.1\r\nHost: x\r\nContent-Length: 4194304\r\n\r\n" +
           std::string(4194304, 'b'),
       405, "Method Not Allowed", false, "GET, HEAD"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // A new connection for each case, because some replies end theirs.
    Client client(srv.port);
    ASSERT_TRUE(client.send_raw(tc.raw));
    // A reply to HEAD announces a length but has no body, so the reader must be told not to wait
    // for one.
    auto reply = client.read_reply(tc.head);
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->status, tc.status);
    if (tc.body == "*") {
      EXPECT_FALSE(reply->body.empty());
    } else {
      EXPECT_EQ(reply->body, tc.body);
    }
    // Only the 405 cases name methods; for the others the empty text demands that none are
    // offered.
    EXPECT_EQ(reply->header("Allow"), tc.allow);
    // The framework's own refusals read the same on the status line and in the body.
    if (tc.status == 405 || tc.status == 413 || tc.status == 431) {
      EXPECT_EQ(reply->reason, tc.body);
    }
    EXPECT_EQ(reply->header("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_TRUE(reply->has("Date"));
    EXPECT_EQ(reply->all("X-Content-Type-Options"), std::vector<std::string>{"nosniff"});
    EXPECT_FALSE(reply->has("Server"));
    EXPECT_FALSE(reply->has("ETag"));
    EXPECT_FALSE(reply->has("Content-Encoding"));
    if (tc.head) {
      // The length of "OK", which a GET would have returned, although no body follows.
      EXPECT_EQ(reply->header("Content-Length"), "2");
    }
    auto cookies = reply->all("Set-Cookie");
    if (tc.cookie) {
      ASSERT_EQ(cookies.size(), 1u);
      EXPECT_THAT(cookies[0], MatchesRegex(kCookieRe));
    } else {
      EXPECT_TRUE(cookies.empty());
    }
    // After these errors the rest of the stream cannot be divided into requests reliably, so the
    // server says that it will close and then does.
    if (tc.status == 413 || tc.status == 431 || tc.body == "*") {
      EXPECT_EQ(reply->header("Connection"), "close");
      EXPECT_TRUE(client.closed_by_peer());
    }
  }
}

// Replies carry no request number, so their order is all that ties them to the requests. Three
// different answers make a swap visible.
TEST_F(E2E, KeepAlivePipeliningAndClose) {
  Running srv = start(test_config());
  Client client(srv.port);
  // One write holds three requests, so the later ones are already waiting while the first is
  // answered.
  ASSERT_TRUE(client.send_raw(
      "GET /healthz HTTP/1.1\r\nHost: x\r\n\r\nGET /nope HTTP/1.1\r\nHost: x\r\n\r\n"
      "HEAD /healthz HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto first = client.read_reply();
  auto second = client.read_reply();
  // The third request is a HEAD, so the reader expects no body here either.
  auto third = client.read_reply(true);
  ASSERT_TRUE(first && second && third);
  EXPECT_EQ(first->body, "OK");
  EXPECT_EQ(second->body, "Cannot GET /nope");
  EXPECT_EQ(third->status, 200);
  // The same connection goes on after a pause, and ends when the client asks.
  auto later = client.request("GET", "/healthz", {"Connection: close"});
  ASSERT_TRUE(later);
  EXPECT_EQ(later->body, "OK");
  EXPECT_EQ(later->header("Connection"), "close");
  EXPECT_TRUE(client.closed_by_peer());
}

// A file that is found is answered straight away, while a request that finds none goes on to the
// later stages and ends as a plain 404 with a session cookie. The cookie thus tells which way a
// request went.
TEST_F(E2E, StaticFiles) {
  Running srv = start(test_config());
  struct Case {
    std::string name;
    std::string method;
    std::string target;
    std::vector<std::string> extra;
    int status;
    std::string body;
    std::string type;
    bool cookie;  // a served file ends the pipeline: no session cookie
  };
  const std::string html = "text/html; charset=utf-8";
  const std::string css = "text/css; charset=utf-8";
  const std::string text = "text/plain; charset=utf-8";
  // The file dates from 2 January 2024, so a condition naming that very second gives 304 and one
  // naming the day before gives 200. A Range header still gets the whole file with 200. The
  // dot-dot targets, plain or escaped, must end in a 404 that repeats the path as it was sent,
  // never in the text of secret.txt.
  const std::vector<Case> cases = {
      {"file", "GET", "/static/app.css", {}, 200, kCss, css, false},
      {"head", "HEAD", "/static/app.css", {}, 200, "", css, false},
      {"range ignored", "GET", "/static/app.css", {"Range: bytes=0-3"}, 200, kCss, css, false},
      {"not modified",
       "GET",
       "/static/app.css",
       {std::string("If-Modified-Since: ") + kFileDate},
       304,
       "",
       "",
       false},
      {"modified since",
       "GET",
       "/static/app.css",
       {"If-Modified-Since: Mon, 01 Jan 2024 00:00:00 GMT"},
       200,
       kCss,
       css,
       false},
      {"directory index",
       "GET",
       "/static/docs/",
       {},
       200,
       "<!doctype html><p>docs</p>",
       html,
       false},
      {"sniffed type",
       "GET",
       "/static/page.xyz",
       {},
       200,
       "<!DOCTYPE html><html></html>",
       html,
       false},
      {"missing falls through",
       "GET",
       "/static/missing.css",
       {},
       404,
       "Cannot GET /static/missing.css",
       text,
       true},
      {"directory without index",
       "GET",
       "/static/empty/",
       {},
       404,
       "Cannot GET /static/empty/",
       text,
       true},
      {"dot-dot",
       "GET",
       "/static/../secret.txt",
       {},
       404,
       "Cannot GET /static/../secret.txt",
       text,
       true},
      {"escaped dot-dot",
       "GET",
       "/static/%2e%2e/secret.txt",
       {},
       404,
       "Cannot GET /static/%2e%2e/secret.txt",
       text,
       true},
      {"escaped slash",
       "GET",
       "/static/..%2fsecret.txt",
       {},
       404,
       "Cannot GET /static/..%2fsecret.txt",
       text,
       true},
      {"escaped backslash is no separator",
       "GET",
       "/static/..%5csecret.txt",
       {},
       404,
       "Cannot GET /static/..%5csecret.txt",
       text,
       true},
      {"post is no static request",
       "POST",
       "/static/app.css",
       {},
       404,
       "Cannot POST /static/app.css",
       text,
       true},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Client client(srv.port);
    auto reply = client.request(tc.method, tc.target, tc.extra);
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->status, tc.status);
    EXPECT_EQ(reply->body, tc.body);
    // For the 304 this is empty: it has no body, and so no type.
    EXPECT_EQ(reply->header("Content-Type"), tc.type);
    EXPECT_EQ(reply->has("Set-Cookie"), tc.cookie);
    EXPECT_EQ(reply->header("Vary"), "Origin");  // CORS runs before the static files
    EXPECT_EQ(reply->header("X-Content-Type-Options"), "nosniff");
    if (tc.status == 200 || tc.status == 304) {
      // The fixed file time from write_file, repeated on the 304 as well.
      EXPECT_EQ(reply->header("Last-Modified"), kFileDate);
    }
    if (tc.name == "head") {
      // A HEAD reports the size of the file, 22 bytes, with an empty body.
      EXPECT_EQ(reply->header("Content-Length"), std::to_string(strlen(kCss)));
    }
  }
}

// The client is given each cookie explicitly, so every step shows which session it belongs to.
TEST_F(E2E, SessionCookieRenewalAndFlashShownOnce) {
  Running srv = start(test_config());
  Client client(srv.port);

  // Stores the message in a new session and redirects. The %20 is decoded before storing, so the
  // next page shows a blank.
  auto set = client.request("GET", "/test/flash?msg=Login%20effettuato");
  ASSERT_TRUE(set);
  EXPECT_EQ(set->status, 302);
  EXPECT_EQ(set->header("Location"), "/test/show");
  EXPECT_EQ(set->body, "");
  ASSERT_EQ(set->all("Set-Cookie").size(), 1u);
  const std::string id = cookie_id(set->header("Set-Cookie"));
  const std::string cookie = "Cookie: halvora_session=" + id;

  // The same id has to come back: a new one would mean that the session holding the message was
  // lost.
  auto shown = client.request("GET", "/test/show", {cookie});
  ASSERT_TRUE(shown);
  EXPECT_EQ(shown->body, "flash=Login effettuato;build=b-123");
  EXPECT_EQ(cookie_id(shown->header("Set-Cookie")), id);
  // Showing the message used it up, so the second request in the same session finds none.
  auto again = client.request("GET", "/test/show", {cookie});
  ASSERT_TRUE(again);
  EXPECT_EQ(again->body, "flash=<absent>;build=b-123");

  // A session holding data keeps its id; every reply renews the cookie.
  auto remember = client.request("GET", "/test/remember?v=42");
  ASSERT_TRUE(remember);
  const std::string kept = cookie_id(remember->header("Set-Cookie"));
  for (int i = 0; i < 3; ++i) {
    // Another cookie stands in front, so the session's has to be found by name and not by
    // position.
    auto health = client.request("GET", "/healthz", {"Cookie: other=1; halvora_session=" + kept});
    ASSERT_TRUE(health);
    EXPECT_EQ(health->header("Set-Cookie"),
              "halvora_session=" + kept + "; max-age=86400; path=/; HttpOnly; SameSite=Lax");
  }
  // The value is still there after three requests that did not touch it.
  auto recall = client.request("GET", "/test/recall", {"Cookie: halvora_session=" + kept});
  ASSERT_TRUE(recall);
  EXPECT_EQ(recall->body, "42");

  // An id the store does not know (from before a restart, or made up) is replaced.
  const std::string stale = core::uuid_v4();
  // The stale id is well formed, so it is refused for being unknown and not for its shape.
  auto fresh = client.request("GET", "/test/remember?v=1", {"Cookie: halvora_session=" + stale});
  ASSERT_TRUE(fresh);
  const std::string fresh_id = cookie_id(fresh->header("Set-Cookie"));
  EXPECT_NE(fresh_id, stale);
  EXPECT_TRUE(core::is_uuid_text(fresh_id));
  // The value 1 went into the session with the new id; nothing may have been kept under the id
  // that the client brought.
  auto stale_recall = client.request("GET", "/test/recall", {"Cookie: halvora_session=" + stale});
  ASSERT_TRUE(stale_recall);
  EXPECT_EQ(stale_recall->body, "<absent>");
}

TEST_F(E2E, SecureCookieInProd) {
  config::Config cfg = test_config();
  // The one change from the configuration of the other tests, so the added "secure" comes from the
  // environment setting.
  cfg.Env = "prod";
  Running srv = start(cfg);
  Client client(srv.port);
  auto reply = client.request("GET", "/healthz");
  ASSERT_TRUE(reply);
  EXPECT_THAT(reply->header("Set-Cookie"),
              MatchesRegex("halvora_session=[0-9a-f-]{36}; max-age=86400; path=/; HttpOnly; "
                           "secure; SameSite=Lax"));
}

// Runs two applications at once, one with the listed origins and one open to any, and each case
// names the port it is meant for.
TEST_F(E2E, Cors) {
  Running listed = start(test_config());
  config::Config any_cfg = test_config();
  any_cfg.CORS.Origins = {"*"};
  // Browsers do not accept a wildcard origin together with credentials, so the open configuration
  // turns them off.
  any_cfg.CORS.Credentials = false;
  Running any = start(any_cfg);

  struct Case {
    std::string name;
    std::uint16_t port;
    std::string method;
    std::vector<std::string> extra;
    int status;
    std::string allow_origin;
    std::string credentials;
    std::string vary;
    bool cookie;
  };
  // A preflight reply depends on the requested method and headers as well as the origin, so caches
  // must be told of all three.
  const std::string pre_vary =
      "Access-Control-Request-Method, Access-Control-Request-Headers, Origin";
  // An unlisted origin is not refused with an error: it gets the usual status without the allow
  // headers, and the browser then withholds the reply from the page. An OPTIONS request that names
  // no method is no preflight and goes on to the router, which answers 405. A simple request under
  // the wildcard has no Vary, since its answer is the same for each origin.
  const std::vector<Case> cases = {
      {"preflight, listed",
       listed.port,
       "OPTIONS",
       {"Origin: http://localhost:3000", "Access-Control-Request-Method: POST"},
       204,
       "http://localhost:3000",
       "true",
       pre_vary,
       false},
      {"preflight, subdomain",
       listed.port,
       "OPTIONS",
       {"Origin: https://app.example.com", "Access-Control-Request-Method: POST"},
       204,
       "https://app.example.com",
       "true",
       pre_vary,
       false},
      {"preflight, unlisted",
       listed.port,
       "OPTIONS",
       {"Origin: https://evil.test", "Access-Control-Request-Method: POST"},
       204,
       "",
       "",
       pre_vary,
       false},
      {"simple, listed",
       listed.port,
       "GET",
       {"Origin: http://localhost:3000"},
       200,
       "http://localhost:3000",
       "true",
       "Origin",
       true},
      {"simple, unlisted",
       listed.port,
       "GET",
       {"Origin: https://evil.test"},
       200,
       "",
       "",
       "Origin",
       true},
      {"options without request method",
       listed.port,
       "OPTIONS",
       {"Origin: http://localhost:3000"},
       405,
       "",
       "",
       "Origin",
       true},
      {"wildcard", any.port, "GET", {"Origin: https://anywhere.test"}, 200, "*", "", "", true},
      {"wildcard preflight",
       any.port,
       "OPTIONS",
       {"Origin: https://anywhere.test", "Access-Control-Request-Method: PUT"},
       204,
       "*",
       "",
       pre_vary,
       false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Client client(tc.port);
    auto reply = client.request(tc.method, "/healthz", tc.extra);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, tc.status);
    EXPECT_EQ(reply->header("Access-Control-Allow-Origin"), tc.allow_origin);
    EXPECT_EQ(reply->header("Access-Control-Allow-Credentials"), tc.credentials);
    EXPECT_EQ(reply->header("Vary"), tc.vary);
    EXPECT_EQ(reply->has("Set-Cookie"), tc.cookie);
    // In this table 204 is the mark of a preflight. The lists of methods and headers are sent even
    // to an unlisted origin; only the allow-origin header is missing there.
    if (tc.status == 204) {
      EXPECT_EQ(reply->header("Access-Control-Allow-Methods"), "GET,POST,PUT,PATCH,DELETE,OPTIONS");
      EXPECT_EQ(reply->header("Access-Control-Allow-Headers"),
                "Origin,Content-Type,Accept,Authorization,HX-Request");
      // HTTP does not allow a Content-Length on a 204.
      EXPECT_FALSE(reply->has("Content-Length"));
    }
  }
}

TEST_F(E2E, CheapRequestsFlowWhileHandlersBlock) {
  // Declared before the server, so it is destroyed after it and outlives the handlers that wait on
  // it.
  Gate gate;
  web::ServerOptions opts;
  opts.io_threads = 1;  // one loop: every blocked handler holds the thread that runs it
  // More than the 4 handlers blocked below, so threads remain to keep the loop going.
  opts.spare_threads = 8;
  Running srv = start(test_config(), opts, &gate);
  constexpr int kBlocked = 4;
  // Keeps the connections open until their replies are read at the end.
  std::vector<std::unique_ptr<Client>> held;
  for (int i = 0; i < kBlocked; ++i) {
    held.push_back(std::make_unique<Client>(srv.port));
    // Sent without reading: the reply comes after the gate opens, so waiting for it here would
    // never end.
    ASSERT_TRUE(held.back()->send_raw("GET /test/gate HTTP/1.1\r\nHost: x\r\n\r\n"));
  }
  // Waits until the four handlers are really inside the gate. Otherwise the cheap requests could
  // be answered before anything blocks, and the test would prove nothing.
  gate.await_waiting(kBlocked);
  for (int i = 0; i < 3; ++i) {
    Client cheap(srv.port);
    auto reply = cheap.request("GET", "/healthz");
    ASSERT_TRUE(reply) << "a cheap request waited behind blocked handlers";
    EXPECT_EQ(reply->body, "OK");
  }
  // Releases the four handlers; each held connection must still get its own reply.
  gate.open();
  for (auto& c : held) {
    auto reply = c->read_reply();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->body, "passed");
  }
}

// The handler throws, and the client sees a general text with nothing of the exception in it.
TEST_F(E2E, HandlerFaultAnswers500AndTheServerLives) {
  Running srv = start(test_config());
  Client client(srv.port);
  auto fault = client.request("GET", "/test/throw");
  ASSERT_TRUE(fault);
  EXPECT_EQ(fault->status, 500);
  EXPECT_EQ(fault->body, "Internal Server Error");
  // Sent through the same client after the fault, to show that the server is still answering.
  auto after = client.request("GET", "/healthz");
  ASSERT_TRUE(after);
  EXPECT_EQ(after->status, 200);
}

TEST_F(E2E, ConnectionsBeyondTheLimitGet503) {
  web::ServerOptions opts;
  opts.max_connections = 2;
  Running srv = start(test_config(), opts);
  Client a(srv.port), b(srv.port);
  // A full exchange on both connections makes sure that the server has counted them before the
  // third one arrives.
  ASSERT_TRUE(a.request("GET", "/healthz"));
  ASSERT_TRUE(b.request("GET", "/healthz"));
  Client c(srv.port);
  // Read without sending a request: the refusal answers the connection itself.
  auto refused = c.read_reply();
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 503);
  EXPECT_EQ(refused->body, "Service Unavailable");
  EXPECT_TRUE(refused->has("Date"));
  EXPECT_EQ(refused->header("X-Content-Type-Options"), "nosniff");
  EXPECT_TRUE(c.closed_by_peer());
  // The held ones still work.
  auto still = a.request("GET", "/healthz");
  ASSERT_TRUE(still);
  EXPECT_EQ(still->status, 200);
}

}  // namespace
}  // namespace halvora::e2e
