// The server process itself: the banner, and the fatal lines and exit status of failed
// start-ups. Each run gets a scratch working directory (no .env) and a clean environment.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "lib/core/testing/temp_dir.h"
#include "tests/e2e/http_client.h"

namespace halvora::e2e {
namespace {

namespace fs = std::filesystem;
using ::testing::MatchesRegex;

// How one run ended. A process killed by a signal leaves `exited` false and `status` -1, so the
// status means something only when `exited` is true.
struct Outcome {
  bool exited = false;
  int status = -1;
  std::string out, err;
};

// A listening IPv4 socket on an ephemeral loopback port, closed on destruction.
struct Listener {
  int fd = -1;
  std::uint16_t port = 0;
  // Port 0 lets the kernel pick an unused port, and getsockname reads back which one it was.
  // INADDR_ANY claims that port on all local IPv4 addresses, the same wildcard address the
  // server's banner shows.
  Listener() {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd, 1);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    port = ntohs(addr.sin_port);
  }
  ~Listener() { ::close(fd); }
};

// The temporary Listener closes its socket once `port` has been copied into the return value, so
// the port is unbound again when the caller gets it.
std::uint16_t free_port() {
  return Listener().port;
}

// Reads until read() returns 0 or fails. End of file comes only once no process holds the write
// end, so the caller must close its own copy first.
std::string read_all(int fd) {
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  return out;
}

// Runs the server with `env` in a scratch directory. `while_running` (if any) is called once
// the banner is out; then the process is killed. Waits at most 20 seconds overall.
Outcome run_server(const std::vector<std::string>& env,
                   const std::function<void(const std::string& banner)>& while_running = {}) {
  const char* bin = std::getenv("HALVORA_SERVER_BIN");
  EXPECT_NE(bin, nullptr);
  Outcome o;
  if (bin == nullptr) return o;
  core::testing::TempDir tmp("startup");
  const fs::path& dir = tmp.path();
  // O_CLOEXEC closes these descriptors at execve. The copies dup2 puts on 1 and 2 do not inherit
  // the flag and stay open in the server.
  int out_pipe[2], err_pipe[2];
  EXPECT_EQ(::pipe2(out_pipe, O_CLOEXEC), 0);
  EXPECT_EQ(::pipe2(err_pipe, O_CLOEXEC), 0);
  // The case's entries come first. DB_SQLITE_PATH can then appear twice, and glibc's getenv
  // returns the first match, so the case's value wins over the scratch default.
  std::vector<std::string> full_env = env;
  full_env.push_back("PATH=/usr/bin:/bin");
  full_env.push_back("TZ=UTC");
  full_env.push_back("EMAIL_SINK_DIR=" + (dir / "mail").string());
  full_env.push_back("DB_SQLITE_PATH=" + (dir / "app.db").string());
  // Built before the fork, so the child has nothing to allocate. The pointers refer into
  // `full_env`, which must not change from here on.
  std::vector<char*> envp;
  for (auto& e : full_env) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out_pipe[1], 1);
    ::dup2(err_pipe[1], 2);
    // execve runs after chdir, so a relative HALVORA_SERVER_BIN would be looked up in the scratch
    // directory. Status 127 marks a child that never became the server, distinct from the 1 that
    // the fatal cases expect.
    if (::chdir(dir.c_str()) != 0) ::_exit(127);
    char* argv[] = {const_cast<char*>(bin), nullptr};
    ::execve(bin, argv, envp.data());
    ::_exit(127);
  }
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);

  if (while_running) {
    // The banner ends with the process id line.
    std::string banner;
    char buf[512];
    // One read may return only part of the banner, so pieces are collected until "pid" shows up.
    // Its number may still be missing then; read_all below appends the rest.
    for (int i = 0; i < 200 && banner.find("pid") == std::string::npos; ++i) {
      ssize_t n = ::read(out_pipe[0], buf, sizeof buf);
      if (n <= 0) break;
      banner.append(buf, static_cast<std::size_t>(n));
    }
    while_running(banner);
    ::kill(pid, SIGKILL);
    o.out = banner;
  }
  // Bounded wait for the exit.
  int wstatus = 0;
  // 2000 polls of 10 ms give 20 seconds. A process still running after the last one is killed and
  // reaped with `exited` left false, so a start-up that should have failed shows up as a failed
  // check.
  for (int i = 0; i < 2000; ++i) {
    pid_t done = ::waitpid(pid, &wstatus, WNOHANG);
    if (done == pid) {
      o.exited = WIFEXITED(wstatus);
      o.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (i == 1999) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &wstatus, 0);
    }
  }
  o.out += read_all(out_pipe[0]);
  o.err = read_all(err_pipe[0]);
  ::close(out_pipe[0]);
  ::close(err_pipe[0]);
  return o;
}

const std::string kStamp = "[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} ";

// MatchesRegex has to match the whole of standard error, so an extra line fails a case just as a
// wrong message does.
TEST(Startup, FatalLinesAndExitStatus) {
  // Held until the test ends, so the "port in use" case finds its port occupied.
  Listener taken;
  const std::string port = std::to_string(taken.port);
  struct Case {
    std::string name;
    std::vector<std::string> env;
    std::string line;  // regular expression of the whole standard error
  };
  const std::vector<Case> cases = {
      {"settings refused",
       {"APP_PORT=" + std::to_string(free_port()), "APP_ENV=staging"},
       kStamp + "config load failed: APP_ENV must be one of \\[develop,prod\\]\n"},
      {"database directory cannot be made",
       {"APP_PORT=" + std::to_string(free_port()), "DB_SQLITE_PATH=/dev/null/data/app.db"},
       kStamp + "app init failed: open db: prepare sqlite dir: .*\n"},
      {"port in use",
       {"APP_PORT=" + port},
       kStamp + "server listen failed: failed to listen: bind :" + port +
           ": Address already in use\n"},
      {"port not a number",
       {"APP_PORT=http"},
       kStamp + "server listen failed: failed to listen: invalid port \"http\"\n"},
      {"cors wildcard with credentials",
       {"APP_PORT=" + std::to_string(free_port()), "CORS_ORIGINS=*", "CORS_CREDENTIALS=true"},
       kStamp + "app init failed: \\[CORS\\] Insecure setup, 'AllowCredentials' is set to true, "
                "and 'AllowOrigins' is set to a wildcard.\n"},
      {"cors origin with a path",
       {"APP_PORT=" + std::to_string(free_port()), "CORS_ORIGINS=http://ok.test,https://x.test/p"},
       kStamp + "app init failed: \\[CORS\\] Invalid origin format in configuration: "
                "https://x.test/p\n"},
      {"session key with a colon",
       {"APP_PORT=" + std::to_string(free_port()), "SESSION_KEY=cookie:sid"},
       kStamp + "app init failed: \\[session\\] KeyLookup must in the form of <source>:<name>\n"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Outcome o = run_server(tc.env);
    EXPECT_TRUE(o.exited);
    EXPECT_EQ(o.status, 1);
    EXPECT_THAT(o.err, MatchesRegex(tc.line));
  }
}

// This run ends by SIGKILL, so its exit status is not checked. `health` stays empty when no reply
// comes, which fails the comparison with "OK".
TEST(Startup, BannerThenServes) {
  const std::uint16_t port = free_port();
  std::string health;
  Outcome o = run_server({"APP_PORT=" + std::to_string(port)}, [&](const std::string&) {
    Client client(port);
    auto reply = client.request("GET", "/healthz");
    if (reply) health = reply->body;
  });
  EXPECT_EQ(health, "OK");
  EXPECT_THAT(o.out, ::testing::HasSubstr("http://0.0.0.0:" + std::to_string(port)));
  EXPECT_THAT(o.out, ::testing::HasSubstr("port " + std::to_string(port)));
  EXPECT_THAT(o.out, ::testing::ContainsRegex("handlers +[0-9]+"));
  EXPECT_THAT(o.out, ::testing::ContainsRegex("processes +1"));
  EXPECT_THAT(o.out, ::testing::ContainsRegex("pid +[0-9]+"));
  EXPECT_EQ(o.err, "");
}

}  // namespace
}  // namespace halvora::e2e
