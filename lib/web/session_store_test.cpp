#include "lib/web/session_store.h"

#include <gtest/gtest.h>

#include <thread>

#include "lib/core/random.h"
#include "lib/web/app.h"

namespace halvora::web {
namespace {

// A store on a clock the test moves by hand; no background thread.
struct StoreFixture : ::testing::Test {
  std::int64_t now = 1'700'000'000;
  std::unique_ptr<SessionStore> store;

  void SetUp() override {
    SessionOptions opts;
    opts.cookie_name = "sid";
    opts.clock = [this] { return now; };
    opts.background = false;
    store = std::move(*SessionStore::create(std::move(opts)));
  }

  void advance(std::int64_t seconds) {
    now += seconds;
    store->tick();
  }

  // Runs `body` as the handler of one request carrying `cookie` (may be empty) and gives the
  // reply's Set-Cookie values.
  std::vector<std::string> request(const std::string& cookie,
                                   const std::function<void(Context&)>& body) {
    App app;
    app.get("/", [&](Context& c) -> core::Status {
      body(c);
      return {};
    });
    Request r;
    r.method_name = "GET";
    r.method_known = true;
    r.target = "/";
    if (!cookie.empty()) r.headers.add("Cookie", "sid=" + cookie);
    Response res = app.handle(r);
    std::vector<std::string> out;
    for (const auto& h : res.headers) {
      if (h.name == "Set-Cookie") out.push_back(h.value);
    }
    return out;
  }

  static std::string id_of(const std::string& set_cookie) {
    return set_cookie.substr(4, set_cookie.find(';') - 4);
  }

  // Saves key=value in a new session and gives its id.
  std::string new_session(const std::string& key, const std::string& value) {
    auto cookies = request("", [&](Context& c) {
      ASSERT_TRUE(store->update(c, [&](SessionStore::Data& d) { d[key] = value; }));
    });
    return id_of(cookies.at(0));
  }

  std::string read(const std::string& id, const std::string& key) {
    std::string out;
    request(id, [&](Context& c) {
      auto data = store->get(c);
      ASSERT_TRUE(data);
      auto it = data->find(key);
      out = it == data->end() ? "<none>" : it->second;
    });
    return out;
  }
};

TEST_F(StoreFixture, CookieFormatAndOneCookiePerReply) {
  auto cookies = request("", [&](Context& c) {
    ASSERT_TRUE(store->update(c, [](SessionStore::Data&) {}));
    ASSERT_TRUE(store->update(c, [](SessionStore::Data& d) { d["user_id"] = "u1"; }));
    ASSERT_TRUE(store->update(c, [](SessionStore::Data& d) { d["flash_success"] = "hi"; }));
  });
  ASSERT_EQ(cookies.size(), 1u);
  std::string id = id_of(cookies[0]);
  EXPECT_TRUE(core::is_uuid_text(id));
  EXPECT_EQ(cookies[0], "sid=" + id + "; max-age=86400; path=/; HttpOnly; SameSite=Lax");
  // All three saves of that request went to the same session.
  EXPECT_EQ(read(id, "user_id"), "u1");
  EXPECT_EQ(read(id, "flash_success"), "hi");

  SessionOptions secure;
  secure.cookie_name = "halvora";
  secure.cookie_secure = true;
  secure.background = false;
  auto prod = std::move(*SessionStore::create(std::move(secure)));
  EXPECT_EQ(prod->cookie_value("x"),
            "halvora=x; max-age=86400; path=/; HttpOnly; secure; SameSite=Lax");
}

TEST_F(StoreFixture, RefusesACookieNameWithAColon) {
  SessionOptions opts;
  opts.cookie_name = "cookie:sid";
  opts.background = false;
  auto refused = SessionStore::create(std::move(opts));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "[session] KeyLookup must in the form of <source>:<name>");
}

TEST_F(StoreFixture, LifetimeCountsFromTheLatestSave) {
  std::string id = new_session("user_id", "u1");
  advance(86'000);
  // A save renews the lifetime.
  auto renewed = request(id, [&](Context& c) {
    ASSERT_TRUE(store->update(c, [](SessionStore::Data& d) { d["k"] = "v"; }));
  });
  EXPECT_EQ(id_of(renewed.at(0)), id);
  advance(86'399);
  EXPECT_EQ(read(id, "user_id"), "u1");
  // At the expiry instant the session is gone; a save then starts a new id.
  advance(1);
  EXPECT_EQ(read(id, "user_id"), "<none>");
  auto fresh = request(id, [&](Context& c) {
    ASSERT_TRUE(store->update(c, [](SessionStore::Data& d) { d["k"] = "v"; }));
  });
  EXPECT_NE(id_of(fresh.at(0)), id);
}

TEST_F(StoreFixture, SweepRemovesOnlyExpiredSessions) {
  std::string old_id = new_session("a", "1");
  advance(50'000);
  std::string young_id = new_session("b", "2");
  EXPECT_EQ(store->size(), 2u);
  advance(36'400);  // the first is now exactly 86,400 seconds old
  store->sweep();
  EXPECT_EQ(store->size(), 1u);
  EXPECT_EQ(read(young_id, "b"), "2");
  EXPECT_EQ(read(old_id, "a"), "<none>");
}

TEST_F(StoreFixture, UnknownIdIsNeverTakenOver) {
  const std::string offered = core::uuid_v4();
  auto cookies = request(offered, [&](Context& c) {
    EXPECT_NE(store->session_id(c), offered);
    ASSERT_TRUE(store->update(c, [](SessionStore::Data& d) { d["user_id"] = "u"; }));
  });
  EXPECT_NE(id_of(cookies.at(0)), offered);
  EXPECT_EQ(read(offered, "user_id"), "<none>");
}

TEST_F(StoreFixture, SessionsWithoutDataAreNotKept) {
  for (int i = 0; i < 100; ++i) {
    auto cookies = request("", [&](Context& c) {
      ASSERT_TRUE(store->update(c, [](SessionStore::Data& d) { d.erase("flash_success"); }));
    });
    ASSERT_EQ(cookies.size(), 1u);  // the cookie is still written
  }
  EXPECT_EQ(store->size(), 0u);
  // Emptying a stored session drops it.
  std::string id = new_session("flash_success", "once");
  EXPECT_EQ(store->size(), 1u);
  request(id, [&](Context& c) {
    ASSERT_TRUE(store->update(c, [](SessionStore::Data& d) { d.erase("flash_success"); }));
  });
  EXPECT_EQ(store->size(), 0u);
}

TEST_F(StoreFixture, ConcurrentUpdatesOfOneSessionAreNotLost) {
  std::string id = new_session("seed", "x");
  constexpr int kThreads = 8, kPerThread = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        request(id, [&](Context& c) {
          ASSERT_TRUE(store->update(c, [&](SessionStore::Data& d) {
            d["k" + std::to_string(t) + "_" + std::to_string(i)] = "1";
          }));
        });
      }
    });
  }
  for (auto& th : threads) th.join();
  std::size_t keys = 0;
  request(id, [&](Context& c) { keys = store->get(c)->size(); });
  EXPECT_EQ(keys, 1u + kThreads * kPerThread);
}

}  // namespace
}  // namespace halvora::web
