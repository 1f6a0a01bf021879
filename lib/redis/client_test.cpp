#include "lib/redis/client.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <thread>

namespace halvora::redis {
namespace {

// Runs inside tests/redis/with_redis.sh.
ClientOptions test_server(std::size_t connections, std::size_t waiting) {
  const char* url = std::getenv("HALVORA_TEST_REDIS_URL");
  EXPECT_NE(url, nullptr) << "run inside tests/redis/with_redis.sh";
  auto address = parse_url(url == nullptr ? "" : url);
  EXPECT_TRUE(address);
  return ClientOptions{.address = address.value_or(Address{}),
                       .max_connections = connections,
                       .max_waiting = waiting};
}

TEST(RedisClient, CommandsPipelinesAndScripts) {
  auto client = Client::connect(test_server(4, 4));
  ASSERT_TRUE(client) << client.error().text();
  auto& c = **client;
  ASSERT_TRUE(c.command({"SET", "client-test:k", "v"}));
  auto replies = c.pipeline({{"GET", "client-test:k"}, {"EXISTS", "client-test:none"}, {"PING"}});
  ASSERT_TRUE(replies) << replies.error().text();
  ASSERT_EQ(replies->size(), 3u);
  EXPECT_EQ((*replies)[0].text, "v");
  EXPECT_EQ((*replies)[1].integer, 0);
  EXPECT_EQ((*replies)[2].text, "PONG");
  const Script script("return {KEYS[1], ARGV[1]}");
  for (int i = 0; i < 2; ++i) {  // first by its body (unknown digest), then by its digest
    auto r = c.eval(script, {"a"}, {"b"});
    ASSERT_TRUE(r) << r.error().text();
    ASSERT_EQ(r->elements.size(), 2u);
    EXPECT_EQ(r->elements[1].text, "b");
  }
  auto wrong = c.command({"HGET", "client-test:k", "f"});  // a string, not a hash
  ASSERT_FALSE(wrong);
  EXPECT_NE(wrong.error().text().find("WRONGTYPE"), std::string::npos) << wrong.error().text();
  EXPECT_TRUE(c.command({"PING"}));  // an error reply leaves the connection usable
}

// One connection, held by a command that blocks on the server; one call may wait for it, the
// next one fails at once rather than hold one more thread.
TEST(RedisClient, WaitingForAConnectionIsBounded) {
  auto client = Client::connect(test_server(1, 1));
  ASSERT_TRUE(client) << client.error().text();
  auto& c = **client;
  auto holder = std::async(std::launch::async,
                           [&] { return c.command({"BLPOP", "client-test:never", "0.6"}); });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  auto waiter = std::async(std::launch::async, [&] { return c.command({"PING"}); });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  auto refused = c.command({"PING"});
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().text().find("connections busy and 1 calls waiting"), std::string::npos)
      << refused.error().text();
  EXPECT_TRUE(holder.get());
  EXPECT_TRUE(waiter.get());  // it had its turn once the connection was free
}

}  // namespace
}  // namespace halvora::redis
