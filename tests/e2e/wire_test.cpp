// The HTTP wire layer over real loopback sockets, with bytes a browser would never send: framing
// (chunked bodies, trailers, Transfer-Encoding lists, Connection lines), request targets, Host,
// versions, and the replies that must stay safe whatever the request holds.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "lib/core/testing/temp_dir.h"
#include "lib/web/app.h"
#include "lib/web/cors.h"
#include "lib/web/server.h"
#include "lib/web/static_files.h"
#include "tests/e2e/http_client.h"

namespace halvora::e2e {
namespace {

namespace fs = std::filesystem;

constexpr std::time_t kFileTime = 1'704'164'645;  // Tue, 02 Jan 2024 03:04:05 GMT
constexpr std::string_view kRequest = "GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n";

// CORS, the static files of `root` and GET /healthz, as the application stacks them.
std::shared_ptr<web::App> wire_app(const fs::path& root) {
  auto app = std::make_shared<web::App>();
  auto cors =
      web::cors({"http://localhost:3000,https://*.example.com", "Origin", "GET,POST", true});
  EXPECT_TRUE(cors.has_value());
  app->use(*cors);
  app->add_stage(web::kGetHead, "/static", web::static_files("/static", root.string()));
  app->get("/healthz", [](web::Context& c) { return c.send("OK"); });
  return app;
}

struct Served {
  std::unique_ptr<web::Server> server;
  std::uint16_t port = 0;
};

Served serve(std::shared_ptr<web::App> app) {
  web::ServerOptions opts;
  opts.banner = false;
  opts.io_threads = 2;
  opts.spare_threads = 8;
  Served s;
  s.server = std::make_unique<web::Server>(std::move(app), opts);
  EXPECT_TRUE(s.server->listen("127.0.0.1:0").has_value());
  EXPECT_TRUE(s.server->start().has_value());
  s.port = s.server->port();
  return s;
}

std::string chunked_get(std::string_view chunks) {
  return "GET /healthz HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n" +
         std::string(chunks);
}

class Wire : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = std::make_unique<core::testing::TempDir>("wire");
    root_ = dir_->path();
    std::ofstream(root_ / "app.css") << "body {}\n";
    timeval times[2] = {{kFileTime, 0}, {kFileTime, 0}};
    ::utimes((root_ / "app.css").c_str(), times);
    ASSERT_EQ(::mkfifo((root_ / "fifo").c_str(), 0600), 0);
  }
  static void TearDownTestSuite() {
    // A server that waits in open() on the FIFO is let go, so the suite ends either way.
    int fd = ::open((root_ / "fifo").c_str(), O_WRONLY | O_NONBLOCK);
    if (fd >= 0) ::close(fd);
    dir_.reset();
  }
  static inline std::unique_ptr<core::testing::TempDir> dir_;
  static inline fs::path root_;
};

TEST_F(Wire, MalformedAndHostileRequests) {
  Served srv = serve(wire_app(root_));
  struct Case {
    std::string name;
    std::vector<std::string> pieces;  // sent one after the other, with a short pause
    int status;
    bool stays_open;
    std::string body = "*";                                         // "*": not checked
    std::vector<std::pair<std::string, std::string>> headers = {};  // value "": absent
  };
  const std::string big(65534, 'a');
  std::string endless_trailers;
  while (endless_trailers.size() < 65536) endless_trailers += "X-Trailer: aaaaaaaaaaaaaaaa\r\n";
  const std::string smuggled = "GET /nope HTTP/1.1\r\nHost: x\r\n\r\n";
  auto te_post = [&](std::string_view coding) {
    return "POST /healthz HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: " + std::string(coding) +
           "\r\n\r\n" + smuggled;
  };
  const std::vector<Case> cases = {
      // Trailers: bounded like headers, never acting as headers.
      {"huge trailer value", {chunked_get("0\r\nX: " + big + "\r\n\r\n")}, 431, false},
      {"huge trailer name", {chunked_get("0\r\n" + big + ": a\r\n\r\n")}, 431, false},
      {"endless trailer section", {chunked_get("0\r\n" + endless_trailers)}, 431, false},
      {"small trailer", {chunked_get("3\r\nabc\r\n0\r\nX-T: 1\r\n\r\n")}, 200, true, "OK"},
      {"origin trailer",
       {chunked_get("0\r\nOrigin: http://localhost:3000\r\n\r\n")},
       200,
       true,
       "OK",
       {{"Access-Control-Allow-Origin", ""}}},
      {"if-modified-since trailer",
       {"GET /static/app.css HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
        "0\r\nIf-Modified-Since: Tue, 02 Jan 2024 03:04:05 GMT\r\n\r\n"},
       200,
       true,
       "body {}\n"},
      {"cookie trailer past the limit",
       {chunked_get("0\r\nCookie: " + std::string(60000, 'c') + "\r\n\r\n")},
       431,
       false},
      // Chunk lines are bounded.
      {"endless chunk extension",
       {"POST /healthz HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n1;a=" +
        std::string(65536, 'e')},
       400,
       false},
      // A body never passes as a second request.
      {"chunked then identity", {te_post("chunked, identity")}, 400, false},
      {"gzip alone", {te_post("gzip")}, 400, false},
      {"xchunked", {te_post("xchunked")}, 400, false},
      {"quoted chunked", {te_post("\"chunked\"")}, 400, false},
      {"chunked twice", {te_post("chunked, chunked")}, 400, false},
      {"two lines, chunked first",
       {"POST /healthz HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n"
        "Transfer-Encoding: gzip\r\n\r\n" +
        smuggled},
       400,
       false},
      {"content length and chunked",
       {"POST /healthz HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nTransfer-Encoding: "
        "chunked\r\n\r\n0\r\n\r\n"},
       400,
       false},
      // Every Connection line counts.
      {"close on a second line",
       {"GET /healthz HTTP/1.1\r\nHost: x\r\nConnection: keep-alive\r\nConnection: close\r\n\r\n" +
        std::string(kRequest)},
       200,
       false,
       "OK",
       {{"Connection", "close"}}},
      // Request targets.
      {"relative target", {"GET healthz HTTP/1.1\r\nHost: x\r\n\r\n"}, 400, false},
      {"asterisk for GET", {"GET * HTTP/1.1\r\nHost: x\r\n\r\n"}, 400, false},
      {"authority form", {"GET x:443 HTTP/1.1\r\nHost: x\r\n\r\n"}, 400, false},
      {"absolute form",
       {"GET http://x/healthz HTTP/1.1\r\nHost: x\r\n\r\n"},
       200,
       true,
       "OK",
       {{"Vary", "Origin"}}},
      {"absolute form, no path",
       {"GET http://x HTTP/1.1\r\nHost: x\r\n\r\n"},
       404,
       true,
       "Cannot GET /"},
      {"absolute form, port not digits",
       {"GET http://x:%20y HTTP/1.1\r\nHost: x\r\n\r\n"},
       400,
       false},
      {"absolute form, other scheme",
       {"GET ftp://x/healthz HTTP/1.1\r\nHost: x\r\n\r\n"},
       400,
       false},
      // Host.
      {"no host", {"GET /healthz HTTP/1.1\r\n\r\n"}, 400, false},
      {"two hosts", {"GET /healthz HTTP/1.1\r\nHost: x\r\nHost: y\r\n\r\n"}, 400, false},
      {"host with a blank", {"GET /healthz HTTP/1.1\r\nHost: a b\r\n\r\n"}, 400, false},
      {"host with a path and user", {"GET /healthz HTTP/1.1\r\nHost: a/b@c\r\n\r\n"}, 400, false},
      {"host with a user", {"GET /healthz HTTP/1.1\r\nHost: u@c\r\n\r\n"}, 400, false},
      {"host with a port",
       {"GET /healthz HTTP/1.1\r\nHost: 127.0.0.1:80\r\n\r\n"},
       200,
       true,
       "OK"},
      {"http/1.0 without host", {"GET /healthz HTTP/1.0\r\n\r\n"}, 200, false, "OK"},
      // HTTP/1.0.
      {"1.0 with transfer-encoding",
       {"POST /healthz HTTP/1.0\r\nConnection: keep-alive\r\nTransfer-Encoding: chunked\r\n\r\n"
        "0\r\n\r\n" +
        std::string(kRequest)},
       405,
       false},
      {"1.0 asking to continue",
       {"POST /healthz HTTP/1.0\r\nConnection: keep-alive\r\nExpect: 100-continue\r\n"
        "Content-Length: 2\r\n\r\n",
        "ab"},
       405,
       true},
      // Versions.
      {"1.2 served as 1.1", {"GET /healthz HTTP/1.2\r\nHost: x\r\n\r\n"}, 200, true, "OK"},
      {"2.0",
       {"GET /healthz HTTP/2.0\r\nHost: x\r\n\r\n"},
       505,
       false,
       "HTTP Version Not Supported"},
      {"3.0", {"GET /healthz HTTP/3.0\r\nHost: x\r\n\r\n"}, 505, false},
      {"empty line first", {"\r\n" + std::string(kRequest)}, 200, true, "OK"},
      {"empty line between pipelined requests",
       {std::string(kRequest) + "\r\n" + std::string(kRequest)},
       200,
       true,
       "OK"},
      // If-Modified-Since in the three date forms; a date that names no time is ignored.
      {"imf-fixdate",
       {"GET /static/app.css HTTP/1.1\r\nHost: x\r\n"
        "If-Modified-Since: Tue, 02 Jan 2024 03:04:05 GMT\r\n\r\n"},
       304,
       true},
      {"rfc 850 date",
       {"GET /static/app.css HTTP/1.1\r\nHost: x\r\n"
        "If-Modified-Since: Tuesday, 02-Jan-24 03:04:05 GMT\r\n\r\n"},
       304,
       true},
      {"asctime date",
       {"GET /static/app.css HTTP/1.1\r\nHost: x\r\nIf-Modified-Since: Tue Jan  2 03:04:05 "
        "2024\r\n\r\n"},
       304,
       true},
      {"impossible date",
       {"GET /static/app.css HTTP/1.1\r\nHost: x\r\n"
        "If-Modified-Since: Xxx, 99 Dec 2099 99:99:99 GMT\r\n\r\n"},
       200,
       true,
       "body {}\n"},
      {"day out of range",
       {"GET /static/app.css HTTP/1.1\r\nHost: x\r\n"
        "If-Modified-Since: Sat, 31 Feb 2099 00:00:00 GMT\r\n\r\n"},
       200,
       true,
       "body {}\n"},
      // The subdomain wildcard stands for DNS labels only.
      {"subdomain",
       {"GET /healthz HTTP/1.1\r\nHost: x\r\nOrigin: https://app.example.com\r\n\r\n"},
       200,
       true,
       "OK",
       {{"Access-Control-Allow-Origin", "https://app.example.com"}}},
      {"subdomain with a port",
       {"GET /healthz HTTP/1.1\r\nHost: x\r\nOrigin: https://a.b.example.com:8443\r\n\r\n"},
       200,
       true,
       "OK",
       {{"Access-Control-Allow-Origin", "https://a.b.example.com:8443"}}},
      {"suffix after a path",
       {"GET /healthz HTTP/1.1\r\nHost: x\r\nOrigin: https://evil.com/.example.com\r\n\r\n"},
       200,
       true,
       "OK",
       {{"Access-Control-Allow-Origin", ""}}},
      {"suffix after a user and port",
       {"GET /healthz HTTP/1.1\r\nHost: x\r\nOrigin: https://user@evil.com:1.example.com\r\n\r\n"},
       200,
       true,
       "OK",
       {{"Access-Control-Allow-Origin", ""}}},
      {"empty label",
       {"GET /healthz HTTP/1.1\r\nHost: x\r\nOrigin: https://..example.com\r\n\r\n"},
       200,
       true,
       "OK",
       {{"Access-Control-Allow-Origin", ""}}},
      // Only regular files are served; a FIFO would block the worker in open().
      {"fifo",
       {"GET /static/fifo HTTP/1.1\r\nHost: x\r\n\r\n"},
       404,
       true,
       "Cannot GET /static/fifo"},
      // Replies labelled UTF-8 are UTF-8.
      {"path not utf-8",
       {"GET /\xff\xfe<a> HTTP/1.1\r\nHost: x\r\n\r\n"},
       404,
       true,
       "Cannot GET /\xEF\xBF\xBD\xEF\xBF\xBD&lt;a&gt;"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Client client(srv.port);
    for (std::size_t i = 0; i < tc.pieces.size(); ++i) {
      if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(30));
      ASSERT_TRUE(client.send_raw(tc.pieces[i]));
    }
    auto reply = client.read_reply();
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->status, tc.status);
    if (tc.body != "*") {
      EXPECT_EQ(reply->body, tc.body);
    }
    for (const auto& [name, value] : tc.headers) EXPECT_EQ(reply->header(name), value) << name;
    if (tc.stays_open) {
      // The same connection serves the next request; nothing else came in between.
      ASSERT_TRUE(client.send_raw(kRequest));
      auto next = client.read_reply();
      ASSERT_TRUE(next.has_value());
      EXPECT_EQ(next->body, "OK");
    } else {
      EXPECT_EQ(reply->header("Connection"), "close");
      EXPECT_TRUE(client.closed_by_peer());
    }
  }
}

TEST_F(Wire, ContinueOnlyForHttp11) {
  Served srv = serve(wire_app(root_));
  Client client(srv.port);
  ASSERT_TRUE(client.send_raw(
      "POST /healthz HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 2\r\n\r\n"));
  auto interim = client.read_reply();
  ASSERT_TRUE(interim.has_value());
  EXPECT_EQ(interim->status, 100);
  ASSERT_TRUE(client.send_raw("ab"));
  auto reply = client.read_reply();
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->status, 405);
}

// A reply far larger than the socket buffers goes out in pieces while the client is not
// reading yet; it arrives whole, and the requests pipelined behind it are answered in order.
TEST_F(Wire, LargeRepliesReachALateReaderWhole) {
  std::string big(8u << 20, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 23);
  auto app = wire_app(root_);
  app->get("/big", [&big](web::Context& c) { return c.send(big); });
  Served srv = serve(app);
  Client client(srv.port);
  ASSERT_TRUE(client.send_raw(
      "GET /big HTTP/1.1\r\nHost: x\r\n\r\nHEAD /big HTTP/1.1\r\nHost: x\r\n\r\n" +
      std::string(kRequest)));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  auto whole = client.read_reply();
  ASSERT_TRUE(whole.has_value());
  EXPECT_EQ(whole->status, 200);
  EXPECT_EQ(whole->header("Content-Length"), std::to_string(big.size()));
  EXPECT_TRUE(whole->body == big) << whole->body.size() << " bytes";
  auto head = client.read_reply(true);
  ASSERT_TRUE(head.has_value());
  EXPECT_EQ(head->header("Content-Length"), std::to_string(big.size()));
  EXPECT_EQ(head->body, "");
  auto next = client.read_reply();
  ASSERT_TRUE(next.has_value());
  EXPECT_EQ(next->body, "OK");
}

// Resident and virtual size of this process, in KiB.
long vm_size_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmSize:")) return std::stol(line.substr(7));
  }
  return 0;
}

TEST_F(Wire, DeclaredBodyLengthReservesNothing) {
  Served srv = serve(wire_app(root_));
  constexpr int kUploads = 64;
  // Every server thread has made its first allocations (and its malloc arena) before.
  for (int i = 0; i < 16; ++i) {
    Client warm(srv.port);
    ASSERT_TRUE(warm.request("POST", "/healthz", {}, "body"));
  }
  std::vector<std::unique_ptr<Client>> uploads;
  const long before = vm_size_kib();
  for (int i = 0; i < kUploads; ++i) {
    uploads.push_back(std::make_unique<Client>(srv.port));
    ASSERT_TRUE(
        uploads.back()->send_raw("POST /healthz HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\n"
                                 "Content-Length: 4194304\r\n\r\nb"));
    // The interim reply comes once the server has taken the header and the first byte.
    auto interim = uploads.back()->read_reply();
    ASSERT_TRUE(interim.has_value());
    EXPECT_EQ(interim->status, 100);
  }
  const long grown_kib = vm_size_kib() - before;
  // Reserving each declared length would take 64 x 4 MiB = 256 MiB.
  EXPECT_LT(grown_kib, 96 * 1024) << grown_kib << " KiB for " << kUploads << " slow uploads";
}

// The server binary with a low descriptor limit, in a scratch directory; killed on destruction.
class LimitedServer {
 public:
  explicit LimitedServer(rlim_t fd_limit) {
    const char* bin = std::getenv("HALVORA_SERVER_BIN");
    EXPECT_NE(bin, nullptr);
    if (bin == nullptr) return;
    dir_ = tmp_.path();
    int out[2];
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    std::vector<std::string> env = {"APP_PORT=0", "PATH=/usr/bin:/bin",
                                    "DB_SQLITE_PATH=" + (dir_ / "app.db").string(),
                                    "EMAIL_SINK_DIR=" + (dir_ / "mail").string()};
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ == 0) {
      rlimit lim{fd_limit, fd_limit};
      ::setrlimit(RLIMIT_NOFILE, &lim);
      ::dup2(out[1], 1);
      if (::chdir(dir_.c_str()) != 0) ::_exit(127);
      char* argv[] = {const_cast<char*>(bin), nullptr};
      ::execve(bin, argv, envp.data());
      ::_exit(127);
    }
    ::close(out[1]);
    // Listening once the banner's last line (the process id) is out.
    std::string banner;
    char buf[512];
    for (int i = 0; i < 50 && banner.find("pid") == std::string::npos; ++i) {
      ssize_t n = ::read(out[0], buf, sizeof buf);
      if (n <= 0) break;
      banner.append(buf, static_cast<std::size_t>(n));
    }
    ::close(out[0]);
    // "listening   http://0.0.0.0:<port>"
    if (auto at = banner.find("0.0.0.0:");
        at != std::string::npos && banner.find("pid") != std::string::npos) {
      port_ = static_cast<std::uint16_t>(std::atoi(banner.c_str() + at + 8));
    }
  }
  ~LimitedServer() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  // The port it listens on; 0 when it did not start.
  std::uint16_t port() const { return port_; }

 private:
  core::testing::TempDir tmp_{"fdlimit"};  // removed after the server is gone
  pid_t pid_ = -1;
  fs::path dir_;
  std::uint16_t port_ = 0;
};

TEST(WireLimits, NearTheDescriptorLimitNewConnectionsGet503) {
  LimitedServer server(256);
  const std::uint16_t port = server.port();
  ASSERT_NE(port, 0);
  Client first(port);
  auto served = first.request("GET", "/healthz");
  ASSERT_TRUE(served.has_value());
  EXPECT_EQ(served->status, 200);

  // More idle connections than the server has descriptors; they send nothing.
  std::vector<std::unique_ptr<Client>> idle;
  for (int i = 0; i < 300; ++i) idle.push_back(std::make_unique<Client>(port));
  // The refusal comes unasked, so nothing is sent that the closing server would reset.
  Client fresh(port);
  ASSERT_TRUE(fresh.connected());
  auto refused = fresh.read_reply();
  ASSERT_TRUE(refused.has_value()) << "a new connection got no answer";
  EXPECT_EQ(refused->status, 503);
  EXPECT_EQ(refused->body, "Service Unavailable");

  // A connection it holds is still served, and once the idle ones are gone new ones are too.
  auto again = first.request("GET", "/healthz");
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->status, 200);
  idle.clear();
  int status = 0;
  for (int i = 0; i < 100 && status != 200; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    Client later(port);
    auto reply = later.request("GET", "/healthz");
    status = reply ? reply->status : 0;
  }
  EXPECT_EQ(status, 200);
}

// Past the connection limit the refusal is built for each connection: it carries the date of
// its own moment, not that of the first refusal.
TEST(WireLimits, RefusalsPastTheConnectionLimitCarryTheCurrentDate) {
  web::ServerOptions opts;
  opts.banner = false;
  opts.io_threads = 1;
  opts.spare_threads = 2;
  opts.max_connections = 1;
  auto app = std::make_shared<web::App>();
  app->get("/healthz", [](web::Context& c) { return c.send("OK"); });
  web::Server server(app, opts);
  ASSERT_TRUE(server.listen("127.0.0.1:0").has_value());
  ASSERT_TRUE(server.start().has_value());
  Client holder(server.port());
  ASSERT_TRUE(holder.request("GET", "/healthz").has_value());

  auto refusal = [&] {
    Client c(server.port());
    auto reply = c.read_reply();
    EXPECT_TRUE(reply.has_value());
    return reply.value_or(Reply{});
  };
  const Reply first = refusal();
  EXPECT_EQ(first.status, 503);
  EXPECT_EQ(first.header("Retry-After"), "1");
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  const Reply second = refusal();
  EXPECT_EQ(second.status, 503);
  EXPECT_FALSE(second.header("Date").empty());
  EXPECT_NE(second.header("Date"), first.header("Date")) << "a second later, the same Date";
}

// Handlers that block take the loop's thread and then every spare; a reserve thread keeps the
// loop answering: the health check is served, any other request gets a prompt 503, and once
// the handlers return everything is served again.
TEST(WireBusy, BlockedHandlersNeverStopTheHealthCheck) {
  web::ServerOptions opts;
  opts.banner = false;
  opts.io_threads = 1;
  opts.spare_threads = 2;
  auto app = std::make_shared<web::App>();
  std::atomic<bool> release{false};
  app->get("/healthz", [](web::Context& c) { return c.send("OK"); });
  app->get("/other", [](web::Context& c) { return c.send("other"); });
  app->get("/block", [&](web::Context& c) {
    for (int i = 0; i < 2000 && !release.load(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return c.send("done");
  });
  app->answer_when_busy(web::kGetHead, "/healthz");
  web::Server server(app, opts);
  ASSERT_TRUE(server.listen("127.0.0.1:0").has_value());
  ASSERT_TRUE(server.start().has_value());

  // The loop's own thread and both spares wait in /block.
  std::vector<std::unique_ptr<Client>> blocked;
  for (int i = 0; i < 3; ++i) {
    blocked.push_back(std::make_unique<Client>(server.port()));
    ASSERT_TRUE(blocked.back()->send_raw("GET /block HTTP/1.1\r\nHost: x\r\n\r\n"));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // Once all three have been taken up, other requests are refused (how soon depends on the
  // machine's load: bounded polling).
  Client probe(server.port());
  std::optional<Reply> other;
  for (int i = 0; i < 100; ++i) {
    other = probe.request("GET", "/other");
    ASSERT_TRUE(other.has_value()) << "a request got no answer while handlers wait";
    if (other->status == 503) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  auto health = probe.request("GET", "/healthz");
  ASSERT_TRUE(health.has_value()) << "the health check got no answer";
  EXPECT_EQ(health->status, 200);
  EXPECT_EQ(health->body, "OK");
  EXPECT_EQ(other->status, 503);
  EXPECT_EQ(other->body, "Service Unavailable");
  EXPECT_EQ(other->header("Retry-After"), "1");
  EXPECT_EQ(other->header("Content-Type"), "text/plain; charset=utf-8");

  release = true;
  for (auto& c : blocked) {
    auto done = c->read_reply();
    ASSERT_TRUE(done.has_value());
    EXPECT_EQ(done->status, 200);
  }
  int status = 0;
  for (int i = 0; i < 100 && status != 200; ++i) {
    auto again = probe.request("GET", "/other");
    status = again ? again->status : 0;
    if (status != 200) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(status, 200) << "still refusing after the handlers returned";
}

}  // namespace
}  // namespace halvora::e2e
