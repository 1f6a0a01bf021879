// The request's cancellation over real loopback sockets: what the client does to its end of the
// connection, what the handler then sees, and that nothing outlives the request.
#include "lib/web/request_cancellation.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "lib/web/app.h"
#include "lib/web/server.h"

namespace halvora::web {
namespace {

using namespace std::chrono_literals;

// Bounds on every wait below, in steps of 5 ms: a few seconds at most, never a timing claim.
constexpr int kWaitSteps = 1000;

bool eventually(const std::function<bool()>& ready) {
  for (int i = 0; i < kWaitSteps; ++i) {
    if (ready()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return ready();
}

// A connected TCP pair on loopback: `client` is the visitor's end, `server` the accepted one.
struct SocketPair {
  int client = -1;
  int server = -1;
  SocketPair() {
    int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listener, 1) != 0 ||
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      ADD_FAILURE() << "loopback listener";
      ::close(listener);
      return;
    }
    client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (::connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ADD_FAILURE() << "connect";
    }
    server = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    ::close(listener);
  }
  ~SocketPair() {
    close_client();
    close_server();
  }
  void close_client() {
    if (client >= 0) ::close(client);
    client = -1;
  }
  void close_server() {
    if (server >= 0) ::close(server);
    server = -1;
  }
  // Closes the client's end with a reset instead of a FIN.
  void reset_client() {
    linger l{.l_onoff = 1, .l_linger = 0};
    ::setsockopt(client, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    close_client();
  }
  // Whether bytes from the client are waiting at the server's end.
  bool server_readable() const {
    pollfd p{.fd = server, .events = POLLIN, .revents = 0};
    return ::poll(&p, 1, 0) == 1 && (p.revents & POLLIN) != 0;
  }
};

bool ended(const core::Cancellation& ctx) {
  auto err = ctx.err();
  return err && core::is(*err, core::kErrContextCanceled);
}

TEST(RequestCancellation, FollowsTheClientsEndOfTheConnection) {
  struct Case {
    const char* name;
    std::function<void(SocketPair&)> client_does;
    bool gone;
  };
  const Case cases[] = {
      {"stays and waits", [](SocketPair&) {}, false},
      {"pipelines the next request",
       [](SocketPair& s) {
         const std::string next = "GET /next HTTP/1.1\r\nHost: x\r\n\r\n";
         ASSERT_EQ(::send(s.client, next.data(), next.size(), MSG_NOSIGNAL),
                   static_cast<ssize_t>(next.size()));
         ASSERT_TRUE(eventually([&] { return s.server_readable(); }));
       },
       false},
      {"closes", [](SocketPair& s) { s.close_client(); }, true},
      {"resets", [](SocketPair& s) { s.reset_client(); }, true},
      // A half-close cannot be told from a close until the reply is written: taken as gone.
      {"shuts down its sending half", [](SocketPair& s) { ::shutdown(s.client, SHUT_WR); }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SocketPair s;
    RequestCancellation rc(s.server);
    core::Cancellation ctx = rc.get();
    EXPECT_FALSE(ctx.err());
    c.client_does(s);
    if (c.gone) {
      EXPECT_TRUE(eventually([&] { return ended(ctx); }));
      EXPECT_TRUE(ended(rc.get()));  // every copy
    } else {
      EXPECT_FALSE(ctx.err());
    }
  }
}

TEST(RequestCancellation, EndsWhenTheRequestIsOverAndNeverPollsAReusedDescriptor) {
  core::Cancellation stale;
  int old_fd = -1;
  {
    SocketPair s;
    old_fd = s.server;
    RequestCancellation rc(s.server);
    stale = rc.get();
    EXPECT_FALSE(stale.err());
  }  // the request is over, then its socket is closed
  EXPECT_TRUE(ended(stale));

  // A new connection whose client stays, very likely on the same descriptor number: the stale
  // copy must not read its state as the old request's.
  SocketPair next;
  EXPECT_EQ(next.server, old_fd) << "descriptor not reused; the check below still holds";
  RequestCancellation fresh(next.server);
  EXPECT_FALSE(fresh.get().err());
  EXPECT_TRUE(ended(stale));
}

TEST(RequestCancellation, WithoutASocketItEndsOnlyWithThePipeline) {
  App app;
  core::Cancellation kept;
  bool live_inside = false;
  app.get("/", [&](Context& c) {
    kept = c.cancellation();
    live_inside = !c.cancellation().err();
    return c.send("ok");
  });
  Request r;
  r.method_name = "GET";
  r.method = Method::kGet;
  r.method_known = true;
  r.target = "/";
  EXPECT_EQ(app.handle(r).body, "ok");
  EXPECT_TRUE(live_inside);
  EXPECT_TRUE(ended(kept));
}

// The whole server: a handler that waits on its cancellation, as a mail delivery does.
class ServedRequest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto app = std::make_shared<App>();
    app->get("/wait", [this](Context& c) {
      core::Cancellation ctx = c.cancellation();
      started_ = true;
      // Bounded: the client is expected to leave well before.
      const bool gone = eventually([&] { return ctx.err().has_value(); });
      gone_seen_ = gone;
      finished_ = true;
      return c.send(gone ? "gone" : "stayed");
    });
    app->get("/look", [this](Context& c) {
      kept_ = c.cancellation();
      looked_ = true;
      return c.send(kept_.err() ? "gone" : "live");
    });
    ServerOptions opts;
    opts.banner = false;
    opts.io_threads = 1;
    opts.spare_threads = 2;
    server_ = std::make_unique<Server>(app, opts);
    ASSERT_TRUE(server_->listen("127.0.0.1:0"));
    ASSERT_TRUE(server_->start());
  }
  void TearDown() override {
    if (server_) server_->stop();
  }

  int connect_client() {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(server_->port());
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    return fd;
  }

  // Reads until the body's word is in; each read gives up after 10 seconds.
  static std::string read_reply(int fd) {
    timeval tv{.tv_sec = 10, .tv_usec = 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::string out;
    char buf[4096];
    for (int i = 0;
         i < 100 && out.find("live") == std::string::npos && out.find("gone") == std::string::npos;
         ++i) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
  }

  std::unique_ptr<Server> server_;
  std::atomic<bool> started_{false}, finished_{false}, gone_seen_{false}, looked_{false};
  core::Cancellation kept_;
};

TEST_F(ServedRequest, HandlerSeesTheClientHangUp) {
  int fd = connect_client();
  const std::string req = "GET /wait HTTP/1.1\r\nHost: x\r\n\r\n";
  ASSERT_EQ(::send(fd, req.data(), req.size(), MSG_NOSIGNAL), static_cast<ssize_t>(req.size()));
  ASSERT_TRUE(eventually([&] { return started_.load(); }));
  ::close(fd);
  ASSERT_TRUE(eventually([&] { return finished_.load(); }));
  EXPECT_TRUE(gone_seen_.load());
}

TEST_F(ServedRequest, ClientThatStaysKeepsItLiveUntilTheReply) {
  int fd = connect_client();
  const std::string req = "GET /look HTTP/1.1\r\nHost: x\r\n\r\n";
  ASSERT_EQ(::send(fd, req.data(), req.size(), MSG_NOSIGNAL), static_cast<ssize_t>(req.size()));
  std::string reply = read_reply(fd);
  EXPECT_NE(reply.find("live"), std::string::npos) << reply;
  ASSERT_TRUE(looked_.load());
  // The reply is out: the copy the handler kept has ended, though the connection is open.
  EXPECT_TRUE(ended(kept_));
  ::close(fd);
}

}  // namespace
}  // namespace halvora::web
