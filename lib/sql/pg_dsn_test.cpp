#include "lib/sql/pg_dsn.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <map>
#include <thread>
#include <vector>

#include "lib/sql/database.h"
#include "lib/sql/testing/capture_log.h"

namespace halvora::sql {
namespace {

std::map<std::string, std::string> params_of(std::string_view dsn) {
  auto p = postgres_connect_params(dsn);
  EXPECT_TRUE(p) << p.error().text();
  return p ? std::map<std::string, std::string>(p->begin(), p->end())
           : std::map<std::string, std::string>{};
}

// Runs with PGCONNECT_TIMEOUT unset, whatever the caller's environment holds.
class ConnectParams : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* v = std::getenv("PGCONNECT_TIMEOUT")) saved_ = v;
    ::unsetenv("PGCONNECT_TIMEOUT");
  }
  void TearDown() override {
    if (saved_) ::setenv("PGCONNECT_TIMEOUT", saved_->c_str(), 1);
  }
  std::optional<std::string> saved_;
};

TEST_F(ConnectParams, DefaultTimeoutOnlyWhenNoneIsSet) {
  using Params = std::map<std::string, std::string>;
  const std::pair<std::string, Params> cases[] = {
      {"host=127.0.0.1 dbname=app",
       {{"host", "127.0.0.1"}, {"dbname", "app"}, {"connect_timeout", "10"}}},
      {"postgresql://u:p%40ss@127.0.0.1:5433/app",
       {{"host", "127.0.0.1"},
        {"port", "5433"},
        {"user", "u"},
        {"password", "p@ss"},
        {"dbname", "app"},
        {"connect_timeout", "10"}}},
      {"postgres://h1:5432,h2:5433/app?sslmode=disable",
       {{"host", "h1,h2"},
        {"port", "5432,5433"},
        {"dbname", "app"},
        {"sslmode", "disable"},
        {"connect_timeout", "10"}}},
      {"", {{"connect_timeout", "10"}}},
      // the DSN's own timeout wins, in either form
      {"host=h connect_timeout=3", {{"host", "h"}, {"connect_timeout", "3"}}},
      {"postgresql://h/app?connect_timeout=4",
       {{"host", "h"}, {"dbname", "app"}, {"connect_timeout", "4"}}},
      {"host=h connect_timeout=''", {{"host", "h"}, {"connect_timeout", "10"}}},  // empty = unset
  };
  for (const auto& [dsn, want] : cases) EXPECT_EQ(params_of(dsn), want) << dsn;
}

TEST_F(ConnectParams, TheEnvironmentsTimeoutIsLeftToLibpq) {
  ::setenv("PGCONNECT_TIMEOUT", "7", 1);
  EXPECT_EQ(params_of("host=h"), (std::map<std::string, std::string>{{"host", "h"}}));
}

TEST(MaskDsnPassword, MalformedDsnsNeverShowTheirPassword) {
  const struct {
    std::string dsn, secret, message;
  } cases[] = {
      {"postgresql://u:pa%zzss@127.0.0.1/db", "pa%zzss",
       "invalid percent-encoded token: \"xxxxx\""},
      {"postgres://u:s3cretpw@[::1/db", "s3cretpw",
       "end of string reached when looking for matching \"]\" in IPv6 host address in URI: "
       "\"postgres://u:xxxxx@[::1/db\""},
      {"postgresql://u:sec%00retpw@h/db", "sec%00retpw",
       "forbidden value %00 in percent-encoded value: \"xxxxx\""},
      {"postgresql://u@h/db?password=s3cretpw&bogus=1", "s3cretpw",
       "invalid URI query parameter: \"bogus\""},
      // an unquoted password with a blank: libpq reads its second half as a keyword
      {"host=127.0.0.1 password=abc defsecret", "defsecret",
       "missing \"=\" after \"xxxxx\" in connection info string"},
      {"host=127.0.0.1 password='opensecret", "opensecret",
       "unterminated quoted string in connection info string"},
      {"host=127.0.0.1 bogus=1", "", "invalid connection option \"bogus\""},
  };
  for (const auto& c : cases) {
    auto p = postgres_connect_params(c.dsn);
    ASSERT_FALSE(p) << c.dsn;
    EXPECT_EQ(p.error().text(), c.message) << c.dsn;
    if (!c.secret.empty()) {
      EXPECT_EQ(p.error().text().find(c.secret), std::string::npos);
    }
  }
}

TEST(MaskDsnPassword, ConnectionFailuresOfWellFormedDsns) {
  // An unencoded "@" in the password makes libpq read its tail as the host name.
  EXPECT_EQ(mask_dsn_password("postgresql://u:p@ssword@h/db",
                              "could not translate host name \"ssword@h\" to address: Name or "
                              "service not known",
                              false),
            "could not translate host name \"xxxxx@h\" to address: Name or service not known");
  // A "/" in the password ends the authority: libpq reads the password's start as the port.
  EXPECT_EQ(mask_dsn_password("postgresql://u:pa/ss@127.0.0.1/db",
                              "invalid integer value \"pa\" for connection option \"port\"", false),
            "invalid integer value \"xxxxx\" for connection option \"port\"");
  EXPECT_EQ(mask_dsn_password("postgresql://u:pa?ss=1@h/db", "invalid URI query parameter: \"ss\"",
                              false),
            "invalid URI query parameter: \"xxxxx\"");
  EXPECT_EQ(mask_dsn_password("host=db password=hunter2 sslmode=bogus",
                              "invalid sslmode value: \"bogus\"", false),
            "invalid sslmode value: \"bogus\"");
}

// A TCP listener on loopback that accepts connections and never says a word.
class SilentServer {
 public:
  SilentServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 8);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] {
      // Bounded: at most 60 s, and it stops with the test.
      for (int i = 0; i < 600 && !stop_; ++i) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 100) == 1) accepted_.push_back(::accept(fd_, nullptr, nullptr));
      }
    });
  }
  ~SilentServer() {
    stop_ = true;
    thread_.join();
    for (int fd : accepted_) ::close(fd);
    ::close(fd_);
  }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::vector<int> accepted_;
  std::thread thread_;
};

TEST(ConnectTimeout, AServerThatNeverAnswersEndsTheOpen) {
  SilentServer server;
  testing::CapturedLog log(LogLevel::kWarn);
  const std::string dsn = "host=127.0.0.1 port=" + std::to_string(server.port()) +
                          " user=u password=hunter2secret connect_timeout=1";
  auto db = open_postgres(PostgresOptions{dsn, 1}, log.logger());
  ASSERT_FALSE(db);
  EXPECT_EQ(db.error().text(), "connection to server at \"127.0.0.1\", port " +
                                   std::to_string(server.port()) + " failed: timeout expired");
  EXPECT_NE(log.text().find("failed to initialize database, got error connection to server"),
            std::string::npos);
  EXPECT_EQ(log.text().find("hunter2secret"), std::string::npos);
}

}  // namespace
}  // namespace halvora::sql
