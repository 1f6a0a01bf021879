#include "lib/web/session_store.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <cstdlib>
#include <chrono>
#include <mutex>
#include <ostream>
#include <thread>
#include <utility>
#include <vector>

#include "lib/core/random.h"
#include "lib/web/app.h"
#include "lib/web/memory_session_store.h"
#include "lib/redis/client.h"
#include "lib/web/redis_session_store.h"

namespace halvora::web {
namespace {

enum class StoreKind { kMemory, kRedis };

std::string store_name(StoreKind kind) { return kind == StoreKind::kMemory ? "memory" : "redis"; }
// The CTest names read "... # GetParam() = redis".
void PrintTo(StoreKind kind, std::ostream* out) { *out << store_name(kind); }

// A store of either kind. The memory store runs on a clock the test moves by hand, without a
// background thread; the Redis store on a throwaway server, its keys under a prefix of this
// test's own, where moving the clock shortens every key's time to live.
struct StoreFixture : ::testing::Test {
  StoreKind kind = StoreKind::kMemory;
  std::int64_t now = 1'700'000'000;
  std::unique_ptr<SessionStore> store;
  MemorySessionStore* memory = nullptr;  // set for the memory store

  void SetUp() override {
    reopen([](SessionOptions&) {});
  }

  // A new store with the fixture's clock and `tweak` applied to its options.
  void reopen(const std::function<void(SessionOptions&)>& tweak) {
    SessionOptions opts;
    opts.cookie_name = "sid";
    opts.clock = [this] { return now; };
    opts.background = false;
    tweak(opts);
    store.reset();
    memory = nullptr;
    if (kind == StoreKind::kMemory) {
      auto created = std::move(*MemorySessionStore::create(std::move(opts)));
      memory = created.get();
      store = std::move(created);
    } else {
      store = open_redis_store(std::move(opts));
    }
  }

  // The application's keys: "user_id" marks a logged-in session, flashes are one-shot.
  static void app_keys(SessionOptions& opts) {
    opts.login_keys = {"user_id"};
    opts.one_shot_keys = {"flash_success", "flash_error"};
    opts.one_shot_lifetime_seconds = 300;
  }

  void advance(std::int64_t seconds) {
    now += seconds;
    if (memory != nullptr) {
      memory->tick();
    } else {
      redis_advance(seconds);
    }
  }

  // Sessions held; on the memory store after a sweep.
  std::size_t count() {
    if (memory == nullptr) return redis_count();
    memory->sweep();
    return memory->size();
  }

  // The Redis half (below).
  std::unique_ptr<SessionStore> open_redis_store(SessionOptions opts);
  void redis_advance(std::int64_t seconds);
  std::size_t redis_count();
  std::string redis_prefix;
  RedisSessionStore* redis_store = nullptr;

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
      ASSERT_TRUE(store->update(c, SessionEdit().set(key, value)));
    });
    return id_of(cookies.at(0));
  }

  std::string read(const std::string& id, const std::string& key) {
    std::string out;
    request(id, [&](Context& c) {
      auto value = store->get(c, key);
      ASSERT_TRUE(value);
      out = value->value_or("<none>");
    });
    return out;
  }
};

// The behaviour both stores share, one suite run on each.
struct SessionStoreBehaviour : StoreFixture, ::testing::WithParamInterface<StoreKind> {
  void SetUp() override {
    kind = GetParam();
    StoreFixture::SetUp();
  }
};

INSTANTIATE_TEST_SUITE_P(Stores, SessionStoreBehaviour,
                         ::testing::Values(StoreKind::kMemory, StoreKind::kRedis),
                         [](const auto& info) { return store_name(info.param); });

// What only the memory store does: count caps, the sweeper.
using MemoryStore = StoreFixture;

// --- the Redis half of the fixture

constexpr const char* kRedisUrlEnv = "HALVORA_TEST_REDIS_URL";

std::string test_redis_url() {
  const char* url = std::getenv(kRedisUrlEnv);
  return url == nullptr ? std::string() : std::string(url);
}

// A client of the test's own, for looking at keys behind the store's back.
redis::Client& test_redis() {
  static std::unique_ptr<redis::Client> client = [] {
    auto address = redis::parse_url(test_redis_url());
    if (!address) return std::unique_ptr<redis::Client>();
    auto c = redis::Client::connect(redis::ClientOptions{.address = *address});
    return c ? std::move(*c) : std::unique_ptr<redis::Client>();
  }();
  if (!client) {
    ADD_FAILURE() << "no Redis: run inside tests/redis/with_redis.sh (" << kRedisUrlEnv << ")";
    std::abort();
  }
  return *client;
}

// Every key under `prefix` (SCAN, bounded).
std::vector<std::string> keys_under(const std::string& prefix) {
  std::vector<std::string> out;
  std::string cursor = "0";
  for (int round = 0; round < 100'000; ++round) {
    auto reply = test_redis().command({"SCAN", cursor, "MATCH", prefix + "*", "COUNT", "1000"});
    if (!reply) {
      ADD_FAILURE() << reply.error().text();
      break;
    }
    cursor = reply->elements.at(0).text;
    for (const auto& k : reply->elements.at(1).elements) out.push_back(k.text);
    if (cursor == "0") break;
  }
  return out;
}

std::unique_ptr<SessionStore> StoreFixture::open_redis_store(SessionOptions opts) {
  redis_prefix = "test:" + core::uuid_v4() + ":";
  auto created = RedisSessionStore::create(
      std::move(opts), RedisSessionOptions{.url = test_redis_url(), .prefix = redis_prefix});
  if (!created) {
    ADD_FAILURE() << created.error().text();
    std::abort();
  }
  redis_store = created->get();
  return std::move(*created);
}

// Moving the clock on Redis: every key of this test loses `seconds` of its time to live, and
// one that reaches zero is gone, as it would be by then.
void StoreFixture::redis_advance(std::int64_t seconds) {
  for (const std::string& key : keys_under(redis_prefix)) {
    auto ttl = test_redis().command({"PTTL", key});
    ASSERT_TRUE(ttl) << ttl.error().text();
    ASSERT_GT(ttl->integer, 0) << key << " has no time to live";
    const long long left = ttl->integer - seconds * 1000;
    auto set = left <= 0 ? test_redis().command({"DEL", key})
                         : test_redis().command({"PEXPIRE", key, std::to_string(left)});
    ASSERT_TRUE(set) << set.error().text();
  }
}

std::size_t StoreFixture::redis_count() {
  std::size_t n = 0;
  for (const std::string& key : keys_under(redis_prefix)) {
    n += !key.starts_with(redis_prefix + "moved:");
  }
  return n;
}

TEST_P(SessionStoreBehaviour, CookieFormatAndOneCookiePerReply) {
  auto cookies = request("", [&](Context& c) {
    ASSERT_TRUE(store->update(c, SessionEdit()));
    ASSERT_TRUE(store->update(c, SessionEdit().set("user_id", "u1")));
    ASSERT_TRUE(store->update(c, SessionEdit().set("flash_success", "hi")));
  });
  ASSERT_EQ(cookies.size(), 1u);
  std::string id = id_of(cookies[0]);
  EXPECT_TRUE(core::is_uuid_text(id));
  EXPECT_EQ(cookies[0], "sid=" + id + "; max-age=86400; path=/; HttpOnly; SameSite=Lax");
  // All three saves of that request went to the same session.
  EXPECT_EQ(read(id, "user_id"), "u1");
  EXPECT_EQ(read(id, "flash_success"), "hi");

  SessionOptions secure;
  secure.cookie_name = "session";
  secure.cookie_secure = true;
  secure.background = false;
  auto prod = std::move(*MemorySessionStore::create(std::move(secure)));
  EXPECT_EQ(prod->cookie_value("x"),
            "session=x; max-age=86400; path=/; HttpOnly; secure; SameSite=Lax");
}

TEST_F(MemoryStore, RefusesACookieNameWithAColon) {
  SessionOptions opts;
  opts.cookie_name = "cookie:sid";
  opts.background = false;
  auto refused = MemorySessionStore::create(std::move(opts));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "[session] KeyLookup must in the form of <source>:<name>");
}

TEST_P(SessionStoreBehaviour, LifetimeCountsFromTheLatestSave) {
  std::string id = new_session("user_id", "u1");
  advance(86'000);
  // A save renews the lifetime.
  auto renewed = request(id, [&](Context& c) {
    ASSERT_TRUE(store->update(c, SessionEdit().set("k", "v")));
  });
  EXPECT_EQ(id_of(renewed.at(0)), id);
  advance(86'399);
  EXPECT_EQ(read(id, "user_id"), "u1");
  // At the expiry instant the session is gone; a save then starts a new id.
  advance(1);
  EXPECT_EQ(read(id, "user_id"), "<none>");
  auto fresh = request(id, [&](Context& c) {
    ASSERT_TRUE(store->update(c, SessionEdit().set("k", "v")));
  });
  EXPECT_NE(id_of(fresh.at(0)), id);
}

TEST_F(MemoryStore, SweepRemovesOnlyExpiredSessions) {
  std::string old_id = new_session("a", "1");
  advance(50'000);
  std::string young_id = new_session("b", "2");
  EXPECT_EQ(memory->size(), 2u);
  advance(36'400);  // the first is now exactly 86,400 seconds old
  memory->sweep();
  EXPECT_EQ(memory->size(), 1u);
  EXPECT_EQ(read(young_id, "b"), "2");
  EXPECT_EQ(read(old_id, "a"), "<none>");
}

TEST_P(SessionStoreBehaviour, UnknownIdIsNeverTakenOver) {
  const std::string offered = core::uuid_v4();
  auto cookies = request(offered, [&](Context& c) {
    EXPECT_NE(*store->session_id(c), offered);
    ASSERT_TRUE(store->update(c, SessionEdit().set("user_id", "u")));
  });
  EXPECT_NE(id_of(cookies.at(0)), offered);
  EXPECT_EQ(read(offered, "user_id"), "<none>");
}

TEST_P(SessionStoreBehaviour, SessionsWithoutDataAreNotKept) {
  for (int i = 0; i < 100; ++i) {
    auto cookies = request("", [&](Context& c) {
      ASSERT_TRUE(store->update(c, SessionEdit().erase("flash_success")));
    });
    ASSERT_EQ(cookies.size(), 1u);  // the cookie is still written
  }
  EXPECT_EQ(count(), 0u);
  // Emptying a stored session drops it.
  std::string id = new_session("flash_success", "once");
  EXPECT_EQ(count(), 1u);
  request(id, [&](Context& c) {
    ASSERT_TRUE(store->update(c, SessionEdit().erase("flash_success")));
  });
  EXPECT_EQ(count(), 0u);
}

TEST_P(SessionStoreBehaviour, ConcurrentUpdatesOfOneSessionAreNotLost) {
  std::string id = new_session("seed", "x");
  constexpr int kThreads = 8, kPerThread = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        request(id, [&](Context& c) {
          ASSERT_TRUE(store->update(
              c, SessionEdit().set("k" + std::to_string(t) + "_" + std::to_string(i), "1")));
        });
      }
    });
  }
  for (auto& th : threads) th.join();
  std::size_t keys = 0;
  request(id, [&](Context& c) { keys = store->get(c)->size(); });
  EXPECT_EQ(keys, 1u + kThreads * kPerThread);
}

// Login moves the session to a new id: the id the visitor had before (possibly planted by
// someone else) names nothing afterwards.
TEST_P(SessionStoreBehaviour, RegenerateMovesTheDataToAFreshId) {
  std::string old_id = new_session("flash_success", "before");
  advance(80'000);
  std::string seen_inside, seen_after_update;
  auto cookies = request(old_id, [&](Context& c) {
    ASSERT_TRUE(store->update(c, SessionEdit().set("early", "1")));
    ASSERT_TRUE(store->regenerate(c, SessionEdit().set("user_id", "u1")));
    seen_inside = *store->session_id(c);
    // Later steps of the same request build on the new id.
    ASSERT_TRUE(store->update(c, SessionEdit().set("late", "1")));
    seen_after_update = *store->session_id(c);
  });
  ASSERT_EQ(cookies.size(), 1u);
  const std::string new_id = id_of(cookies[0]);
  EXPECT_TRUE(core::is_uuid_text(new_id));
  EXPECT_NE(new_id, old_id);
  EXPECT_EQ(seen_inside, new_id);
  EXPECT_EQ(seen_after_update, new_id);
  EXPECT_EQ(cookies[0], "sid=" + new_id + "; max-age=86400; path=/; HttpOnly; SameSite=Lax");
  EXPECT_EQ(count(), 1u);
  EXPECT_EQ(read(old_id, "user_id"), "<none>");
  EXPECT_EQ(read(old_id, "flash_success"), "<none>");
  for (const char* key : {"flash_success", "early", "user_id", "late"}) {
    EXPECT_NE(read(new_id, key), "<none>") << key;
  }
  // The new id got a fresh lifetime: it outlives the old session's expiry.
  advance(86'399);
  EXPECT_EQ(read(new_id, "user_id"), "u1");
  // An update on the dropped id starts a new, empty session rather than reviving it.
  auto revived = request(old_id, [&](Context& c) {
    ASSERT_TRUE(store->update(c, SessionEdit().set("k", "v")));
  });
  EXPECT_NE(id_of(revived.at(0)), old_id);
  EXPECT_EQ(read(old_id, "k"), "<none>");
}

TEST_P(SessionStoreBehaviour, RegenerateWithoutALiveSessionStartsFromNothing) {
  std::string expired = new_session("user_id", "stale");
  advance(86'400);
  struct Case {
    const char* name;
    std::string cookie;
    bool save_first;  // an update earlier in the request gave it a new id already
  };
  const Case cases[] = {
      {"no cookie", "", false},
      {"unknown id", core::uuid_v4(), false},
      {"expired id", expired, false},
      {"new id of this request", "", true},
  };
  for (const Case& tc : cases) {
    std::string first_id;
    auto cookies = request(tc.cookie, [&](Context& c) {
      if (tc.save_first) {
        ASSERT_TRUE(store->update(c, SessionEdit().set("early", "1")));
        first_id = *store->session_id(c);
      }
      ASSERT_TRUE(store->regenerate(c, SessionEdit().set("user_id", "u2")));
    });
    ASSERT_EQ(cookies.size(), 1u) << tc.name;
    const std::string id = id_of(cookies[0]);
    EXPECT_NE(id, tc.cookie) << tc.name;
    EXPECT_NE(id, first_id) << tc.name;
    EXPECT_EQ(read(id, "user_id"), "u2") << tc.name;
    EXPECT_EQ(read(id, "early"), tc.save_first ? "1" : "<none>") << tc.name;
    if (!first_id.empty()) {
      EXPECT_EQ(read(first_id, "early"), "<none>") << tc.name;
    }
  }
  EXPECT_EQ(read(expired, "user_id"), "<none>");
  EXPECT_EQ(count(), 4u);
  // A change that leaves nothing keeps nothing, under either id.
  std::string doomed = new_session("flash_success", "x");
  request(doomed, [&](Context& c) {
    ASSERT_TRUE(store->regenerate(c, SessionEdit().erase("flash_success")));
  });
  EXPECT_EQ(count(), 4u);
}

// Two tabs share one cookie jar, which keeps the last cookie it is given. A reply that leaves
// with the cookie from before the other tab's login carries no cookie, so it cannot replace the
// newer one: neither a request that saved under the old id before the move and ended after it,
// nor one sent with the old id after it.
TEST_P(SessionStoreBehaviour, RepliesOnAMovedIdCarryNoCookie) {
  std::string old_id = new_session("flash_success", "x");
  std::string new_id;
  auto overlapping = request(old_id, [&](Context& c) {
    ASSERT_TRUE(store->update(c, SessionEdit().erase("flash_success")));
    auto login = request(old_id, [&](Context& l) {
      ASSERT_TRUE(store->regenerate(l, SessionEdit().set("user_id", "u1")));
      store->finish(l);
    });
    ASSERT_EQ(login.size(), 1u);  // the login itself keeps its cookie
    new_id = id_of(login[0]);
    store->finish(c);
  });
  EXPECT_TRUE(overlapping.empty());
  auto late = request(old_id, [&](Context& c) {
    ASSERT_TRUE(store->update(c, SessionEdit().erase("flash_success")));
    store->finish(c);
  });
  EXPECT_TRUE(late.empty());
  EXPECT_EQ(read(new_id, "user_id"), "u1");
  EXPECT_EQ(read(old_id, "user_id"), "<none>");
  // Long after the move the old id is merely unknown: a fresh session and its cookie.
  advance(SessionStore::kMovedGraceSeconds);
  auto later = request(old_id, [&](Context& c) {
    ASSERT_TRUE(store->update(c, SessionEdit().set("k", "v")));
    store->finish(c);
  });
  ASSERT_EQ(later.size(), 1u);
  EXPECT_NE(id_of(later[0]), old_id);
  EXPECT_NE(id_of(later[0]), new_id);
}

// Requests on the old id racing the move: each sees the whole data or none of it, and every
// change lands either in the moved session or in a new session named by its own reply.
TEST_P(SessionStoreBehaviour, RegenerateIsAtomicForRequestsOnTheOldId) {
  constexpr int kSeedKeys = 50, kWriters = 4, kReaders = 4, kPerThread = 300;
  for (int round = 0; round < 10; ++round) {
    std::string old_id = new_session("seed0", "x");
    request(old_id, [&](Context& c) {
      ASSERT_TRUE(store->update(c, [] {
        SessionEdit edit;
        for (int k = 1; k < kSeedKeys; ++k) edit.set("seed" + std::to_string(k), "x");
        return edit;
      }()));
    });
    std::atomic<bool> go{false};
    std::atomic<int> partial_reads{0}, lost_reads{0};
    std::mutex published_mu;
    std::string published;  // the new id, known to the test from inside the move
    std::vector<std::vector<std::pair<std::string, std::string>>> landed(kWriters);
    std::vector<std::thread> threads;
    for (int t = 0; t < kWriters; ++t) {
      threads.emplace_back([&, t] {
        while (!go.load()) std::this_thread::yield();
        for (int i = 0; i < kPerThread; ++i) {
          const std::string key = "w" + std::to_string(t) + "_" + std::to_string(i);
          auto cookies = request(old_id, [&](Context& c) {
            ASSERT_TRUE(store->update(c, SessionEdit().set(key, "1")));
          });
          landed[t].emplace_back(id_of(cookies.at(0)), key);
        }
      });
    }
    for (int t = 0; t < kReaders; ++t) {
      threads.emplace_back([&] {
        while (!go.load()) std::this_thread::yield();
        for (int i = 0; i < kPerThread; ++i) {
          request(old_id, [&](Context& c) {
            auto data = store->get(c);
            ASSERT_TRUE(data);
            int seeds = 0;
            for (int k = 0; k < kSeedKeys; ++k) seeds += data->contains("seed" + std::to_string(k));
            if (seeds != 0 && seeds != kSeedKeys) ++partial_reads;
            if (seeds != 0) return;
            // Gone from the old id: then it is complete under the new one, which the login
            // publishes as soon as its reply is there.
            std::string moved_to;
            for (int wait = 0; wait < 2'000 && moved_to.empty(); ++wait) {
              {
                std::lock_guard lock(published_mu);
                moved_to = published;
              }
              if (moved_to.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            if (moved_to.empty() || read(moved_to, "seed0") != "x" ||
                read(moved_to, "seed" + std::to_string(kSeedKeys - 1)) != "x") {
              ++lost_reads;
            }
          });
        }
      });
    }
    std::string new_id;
    threads.emplace_back([&] {
      while (!go.load()) std::this_thread::yield();
      for (int i = 0; i < 50; ++i) std::this_thread::yield();
      auto cookies = request(old_id, [&](Context& c) {
        ASSERT_TRUE(store->regenerate(c, SessionEdit().set("user_id", "u")));
      });
      new_id = id_of(cookies.at(0));
      std::lock_guard lock(published_mu);
      published = new_id;
    });
    go = true;
    for (auto& th : threads) th.join();

    EXPECT_EQ(partial_reads.load(), 0);
    EXPECT_EQ(lost_reads.load(), 0);
    EXPECT_EQ(read(old_id, "seed0"), "<none>");
    EXPECT_EQ(read(old_id, "user_id"), "<none>");
    EXPECT_EQ(read(new_id, "user_id"), "u");
    for (int k = 0; k < kSeedKeys; ++k) EXPECT_EQ(read(new_id, "seed" + std::to_string(k)), "x");
    for (const auto& per_writer : landed) {
      for (const auto& [id, key] : per_writer) {
        // Written before the move: it moved along; after it: in a session of its own.
        const std::string where = id == old_id ? new_id : id;
        EXPECT_EQ(read(where, key), "1") << key;
      }
    }
  }
}

// A flash is read by the next page: a session holding nothing else need not outlive that by
// much on the server, while one that holds anything else keeps the full lifetime.
TEST_P(SessionStoreBehaviour, SessionsHoldingOnlyOneShotKeysLiveShortly) {
  reopen(app_keys);
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> data;
    std::int64_t lifetime;
  };
  const Case cases[] = {
      {"success flash", {{"flash_success", "Logout effettuato"}}, 300},
      {"both flashes", {{"flash_success", "a"}, {"flash_error", "b"}}, 300},
      {"flash of a logged-in user", {{"flash_success", "a"}, {"user_id", "u1"}}, 86'400},
      {"logged in", {{"user_id", "u1"}}, 86'400},
      {"other key", {{"test_value", "1"}}, 86'400},
      {"flash and other key", {{"flash_error", "a"}, {"test_value", "1"}}, 86'400},
  };
  for (const Case& tc : cases) {
    auto cookies = request("", [&](Context& c) {
      ASSERT_TRUE(store->update(c, [&] {
        SessionEdit edit;
        for (const auto& [k, v] : tc.data) edit.set(k, v);
        return edit;
      }()));
    });
    // The cookie's max-age does not change with what the session holds.
    EXPECT_NE(cookies.at(0).find("; max-age=86400;"), std::string::npos) << tc.name;
    const std::string id = id_of(cookies[0]);
    const std::string& key = tc.data.front().first;
    advance(tc.lifetime - 1);
    EXPECT_NE(read(id, key), "<none>") << tc.name;
    advance(1);
    EXPECT_EQ(read(id, key), "<none>") << tc.name;
  }
  // The logout shape: the user leaves, a flash stays; from then on the session is one-shot.
  std::string id = new_session("user_id", "u1");
  request(id, [&](Context& c) {
    ASSERT_TRUE(store->update(c, SessionEdit().set("flash_success", "hi")));
  });
  advance(80'000);
  request(id, [&](Context& c) {
    ASSERT_TRUE(store->update(c, SessionEdit().erase("user_id").set("flash_success", "bye")));
  });
  advance(299);
  EXPECT_EQ(read(id, "flash_success"), "bye");
  EXPECT_EQ(count(), 1u);
  advance(1);
  EXPECT_EQ(count(), 0u);
  // Without one-shot keys configured, a flash is data like any other.
  reopen([](SessionOptions&) {});
  id = new_session("flash_success", "x");
  advance(86'399);
  EXPECT_EQ(read(id, "flash_success"), "x");
}

// A flood of cookie-less requests that each leave a flash cannot grow the store past its cap,
// and it never pushes out a logged-in visitor.
TEST_F(MemoryStore, AnonymousFloodStaysUnderTheCapAndSparesLoggedInSessions) {
  constexpr std::size_t kCap = 640;  // 10 per shard
  reopen([&](SessionOptions& o) {
    app_keys(o);
    o.max_anonymous_sessions = kCap;
    o.max_sessions = 100'000;
  });
  std::vector<std::string> logged_in;
  for (int i = 0; i < 500; ++i)
    logged_in.push_back(new_session("user_id", "u" + std::to_string(i)));
  const std::string first_flash = new_session("flash_success", "first");
  advance(1);
  std::string last_flash;
  for (int i = 0; i < 20'000; ++i) last_flash = new_session("flash_success", "flood");
  EXPECT_EQ(memory->size(), logged_in.size() + kCap);
  for (const auto& id : logged_in) ASSERT_NE(read(id, "user_id"), "<none>");
  // The oldest anonymous sessions went first.
  EXPECT_EQ(read(first_flash, "flash_success"), "<none>");
  EXPECT_EQ(read(last_flash, "flash_success"), "flood");
  // A visitor who logs out into a full store keeps the flash; an older anonymous one goes.
  request(logged_in[0], [&](Context& c) {
    ASSERT_TRUE(store->update(c, SessionEdit().erase("user_id").set("flash_success", "bye")));
  });
  EXPECT_EQ(read(logged_in[0], "flash_success"), "bye");
  EXPECT_EQ(memory->size(), logged_in.size() + kCap - 1);
}

TEST_F(MemoryStore, StoreFullOfLoggedInSessions) {
  constexpr std::size_t kCap = 640;
  reopen([&](SessionOptions& o) {
    app_keys(o);
    o.max_sessions = kCap;
  });
  std::vector<std::string> ids;
  for (int i = 0; i < 5'000; ++i) {
    ids.push_back(new_session("user_id", "u" + std::to_string(i)));
    if (i % 1000 == 999) advance(1);
  }
  EXPECT_EQ(memory->size(), kCap);
  // Room for a logged-in session is made from the least recently saved logged-in one.
  EXPECT_EQ(read(ids.front(), "user_id"), "<none>");
  EXPECT_EQ(read(ids.back(), "user_id"), "u4999");
  std::vector<std::string> kept;
  for (const auto& id : ids) {
    if (read(id, "user_id") != "<none>") kept.push_back(id);
  }
  ASSERT_EQ(kept.size(), kCap);
  // An anonymous session finds no room and is not kept; nobody is logged out for it.
  for (int i = 0; i < 1'000; ++i) {
    std::string flash = new_session("flash_success", "x");
    ASSERT_EQ(read(flash, "flash_success"), "<none>");
  }
  for (const auto& id : kept) ASSERT_NE(read(id, "user_id"), "<none>");
  // Expired sessions make room before any live one.
  advance(86'400);
  std::string fresh = new_session("flash_success", "after");
  EXPECT_EQ(read(fresh, "flash_success"), "after");
}

// The sweeper works through a shard in slices; every expired session goes, no live one does.
TEST_F(MemoryStore, SweepOfManySessions) {
  reopen(app_keys);
  std::vector<std::string> old_ids, young_ids;
  for (int i = 0; i < 40'000; ++i) old_ids.push_back(new_session("user_id", "old"));
  for (int i = 0; i < 20'000; ++i) new_session("flash_success", "old flash");
  advance(86'000);
  for (int i = 0; i < 1'000; ++i) young_ids.push_back(new_session("user_id", "young"));
  advance(400);
  memory->sweep();
  EXPECT_EQ(memory->size(), young_ids.size());
  for (const auto& id : young_ids) ASSERT_EQ(read(id, "user_id"), "young");
  for (int i = 0; i < 100; ++i) ASSERT_EQ(read(old_ids[i], "user_id"), "<none>");
}

// Sweeps racing requests that create, change and empty sessions: nothing live is lost.
TEST_F(MemoryStore, SweepConcurrentWithRequests) {
  reopen([](SessionOptions& o) {
    app_keys(o);
    o.max_anonymous_sessions = 6'400;
  });
  for (int i = 0; i < 20'000; ++i) new_session("flash_success", "doomed");
  advance(300);
  std::atomic<bool> done{false};
  std::thread sweeper([&] {
    while (!done.load()) memory->sweep();
  });
  std::vector<std::thread> workers;
  for (int t = 0; t < 4; ++t) {
    workers.emplace_back([&, t] {
      for (int i = 0; i < 500; ++i) {
        const std::string value = std::to_string(t) + "_" + std::to_string(i);
        std::string id = new_session("user_id", value);
        ASSERT_EQ(read(id, "user_id"), value);
        request(id, [&](Context& c) {
          ASSERT_TRUE(store->update(c, SessionEdit().erase("user_id")));
        });
        ASSERT_EQ(read(id, "user_id"), "<none>");
      }
    });
  }
  for (auto& w : workers) w.join();
  done = true;
  sweeper.join();
  memory->sweep();
  EXPECT_EQ(memory->size(), 0u);
}


// --- what only the Redis store has: real time to live, a server that goes away or stalls

struct RedisStore : StoreFixture {
  void SetUp() override {
    kind = StoreKind::kRedis;
    StoreFixture::SetUp();
  }

  static std::string server_folder() {
    const char* conf = std::getenv("HALVORA_TEST_REDIS_CONF");
    if (conf == nullptr) return {};
    std::string path(conf);
    return path.substr(0, path.rfind('/'));
  }
  static pid_t server_pid() {
    std::ifstream in(server_folder() + "/redis.pid");
    pid_t pid = 0;
    in >> pid;
    return pid;
  }
  static bool server_answers() {
    auto pong = test_redis().command({"PING"});
    return pong && pong->text == "PONG";
  }
  // Stops the server (data is not kept) and starts it again on the same port.
  static void stop_server() {
    (void)test_redis().command({"SHUTDOWN", "NOSAVE"});
    for (int i = 0; i < 100 && server_answers(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_FALSE(server_answers());
  }
  static void start_server() {
    const std::string command = std::string(std::getenv("HALVORA_REDIS_SERVER")) + " " +
                                std::getenv("HALVORA_TEST_REDIS_CONF");
    ASSERT_EQ(std::system(command.c_str()), 0);
    for (int i = 0; i < 100 && !server_answers(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_TRUE(server_answers());
  }
  long long ttl_ms(const std::string& id) {
    auto ttl = test_redis().command({"PTTL", redis_prefix + id});
    return ttl ? ttl->integer : -100;
  }
};

TEST_F(RedisStore, LifetimeIsTheKeysTimeToLive) {
  reopen(app_keys);
  struct Case {
    const char* key;
    long long lifetime_ms;
  };
  for (const Case& tc : {Case{"flash_success", 300'000}, Case{"user_id", 86'400'000}}) {
    std::string id = new_session(tc.key, "x");
    EXPECT_GT(ttl_ms(id), tc.lifetime_ms - 5'000) << tc.key;
    EXPECT_LE(ttl_ms(id), tc.lifetime_ms) << tc.key;
  }
  // A page that changes nothing still renews the lifetime, with the request's last round trip.
  std::string renewed = new_session("user_id", "u1");
  redis_advance(1'000);
  EXPECT_LT(ttl_ms(renewed), 86'400'000 - 900'000);
  request(renewed, [&](Context& c) {
    ASSERT_TRUE(store->get(c, "user_id"));
    ASSERT_TRUE(store->update(c, SessionEdit().take("flash_success")));
    store->finish(c);
  });
  EXPECT_GT(ttl_ms(renewed), 86'400'000 - 5'000);
  // Redis itself drops a session when its time is up.
  reopen([](SessionOptions& o) { o.lifetime_seconds = 1; });
  std::string id = new_session("user_id", "u1");
  EXPECT_GT(ttl_ms(id), 0);
  for (int i = 0; i < 50 && redis_count() > 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(redis_count(), 0u);
  EXPECT_EQ(read(id, "user_id"), "<none>");
}

// A monitor's health check, or a flood without cookies, stores nothing and asks Redis
// nothing; a cookie that names no session costs the one read.
TEST_F(RedisStore, RequestsWithoutASessionCostNoRoundTrip) {
  reopen(app_keys);
  auto page = [&](const std::string& cookie) {
    return request(cookie, [&](Context& c) {
      ASSERT_TRUE(store->get(c, "user_id"));
      ASSERT_TRUE(store->update(c, SessionEdit().take("flash_success").take("flash_error")));
      store->finish(c);
    });
  };
  const std::uint64_t before = redis_store->round_trips();
  for (int i = 0; i < 100; ++i) ASSERT_EQ(page("").size(), 1u);
  EXPECT_EQ(redis_store->round_trips(), before);
  EXPECT_EQ(redis_count(), 0u);
  // A cookie this store never handed out is not read; the look for a login elsewhere stays.
  ASSERT_EQ(page("not-a-session-id").size(), 1u);
  EXPECT_EQ(redis_store->round_trips(), before + 1);
  // An unknown id: one read at the start, one look for a login elsewhere at the end.
  page(core::uuid_v4());
  EXPECT_EQ(redis_store->round_trips(), before + 3);
  // A logged-in page without a flash: the same two.
  std::string id = new_session("user_id", "u1");
  const std::uint64_t logged_in = redis_store->round_trips();
  ASSERT_EQ(page(id).size(), 1u);
  EXPECT_EQ(redis_store->round_trips(), logged_in + 2);
}

// While the server is away, requests that need it fail at once with the store's error and
// cookie-less ones go on; once it is back the next request is served, without a restart of
// the store, also when the store's idle connections all died with the old server.
TEST_F(RedisStore, ServerRestart) {
  reopen(app_keys);
  std::string id = new_session("user_id", "u1");
  stop_server();
  request(id, [&](Context& c) {
    auto read = store->get(c, "user_id");
    ASSERT_FALSE(read);
    EXPECT_NE(read.error().text().find("127.0.0.1:"), std::string::npos) << read.error().text();
    EXPECT_EQ(read.error().text().find(test_redis_url().substr(9, 10)), std::string::npos)
        << "the password shows in " << read.error().text();
    store->finish(c);
  });
  auto anonymous = request("", [&](Context& c) {
    ASSERT_TRUE(store->update(c, SessionEdit().take("flash_success")));
    store->finish(c);
  });
  EXPECT_EQ(anonymous.size(), 1u);
  start_server();
  std::string again = new_session("user_id", "u2");
  EXPECT_EQ(read(again, "user_id"), "u2");
  // A restart between two requests: the first request after it is served.
  stop_server();
  start_server();
  std::string third = new_session("user_id", "u3");
  EXPECT_EQ(read(third, "user_id"), "u3");
}

TEST_F(RedisStore, ServerThatNeverAnswers) {
  // A listener whose connections the kernel accepts and nobody reads.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 16), 0);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const std::string port = std::to_string(ntohs(addr.sin_port));
  SessionOptions opts;
  opts.cookie_name = "sid";
  auto silent = RedisSessionStore::create(
      opts, RedisSessionOptions{.url = "redis://:hunter2secret@127.0.0.1:" + port + "/0"});
  ::close(fd);
  ASSERT_FALSE(silent);
  EXPECT_EQ(silent.error().text(), "connect redis: 127.0.0.1:" + port + ": no reply within 1000 ms");

  // The running server stalls (stopped by a signal): requests fail, none waits for ever.
  std::string id = new_session("user_id", "u1");
  const pid_t pid = server_pid();
  ASSERT_GT(pid, 0);
  ASSERT_EQ(::kill(pid, SIGSTOP), 0);
  std::string failure;
  request(id, [&](Context& c) {
    auto read = store->get(c, "user_id");
    if (!read) failure = read.error().text();
    store->finish(c);
  });
  ASSERT_EQ(::kill(pid, SIGCONT), 0);
  EXPECT_NE(failure.find("no reply within 1000 ms"), std::string::npos) << failure;
  EXPECT_EQ(read(id, "user_id"), "u1");
}

}  // namespace
}  // namespace halvora::web
