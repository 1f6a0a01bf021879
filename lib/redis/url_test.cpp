/*
 * Feeds parse_url good and bad URLs and compares the parts, then checks that display() gives host
 * and port without the password.
 */
#include "lib/redis/url.h"

#include <gtest/gtest.h>

namespace halvora::redis {
namespace {

TEST(RedisUrl, Parts) {
  struct Case {
    const char* url;
    const char* host;
    int port;
    const char* user;
    const char* password;
    int db;
  };
  // In the fourth URL the user ends at the first ":" and the host starts after the last "@", so
  // the password keeps both characters.
  const Case cases[] = {
      {"redis://127.0.0.1:6379/0", "127.0.0.1", 6379, "", "", 0},
      {"redis://localhost", "localhost", 6379, "", "", 0},
      {"redis://:s3cret@10.0.0.5:7000/3", "10.0.0.5", 7000, "", "s3cret", 3},
      {"redis://app:pa:ss@word@cache:6380", "cache", 6380, "app", "pa:ss@word", 0},
      {"redis://[::1]:6390/1", "::1", 6390, "", "", 1},
  };
  for (const Case& tc : cases) {
    auto a = parse_url(tc.url);
    // ASSERT ends the test here on failure, since the lines below read a value that an error
    // result lacks.
    ASSERT_TRUE(a) << tc.url << ": " << a.error().text();
    EXPECT_EQ(a->host, tc.host) << tc.url;
    EXPECT_EQ(a->port, tc.port) << tc.url;
    EXPECT_EQ(a->user, tc.user) << tc.url;
    EXPECT_EQ(a->password, tc.password) << tc.url;
    EXPECT_EQ(a->db, tc.db) << tc.url;
  }
  // The host is stored without brackets; display() puts them back.
  EXPECT_EQ(parse_url("redis://:pw@[::1]:6390")->display(), "[::1]:6390");
  EXPECT_EQ(parse_url("redis://:pw@h:1")->display(), "h:1");
}

TEST(RedisUrl, Refused) {
  for (const char* url : {"rediss://127.0.0.1:6379", "http://x", "redis://", "redis://:pw@",
                          "redis://h:0", "redis://h:70000", "redis://h:12x", "redis://h/x",
                          "redis://[::1", "127.0.0.1:6379"}) {
    EXPECT_FALSE(parse_url(url)) << url;
  }
}

}  // namespace
}  // namespace halvora::redis
