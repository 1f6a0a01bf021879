/*
 * Checks the helpers that need no server: tables of inputs and expected results drive the loopback
 * and dot-stuffing tests, and direct comparisons cover host and port joining.
 */
#include "lib/mail/smtp_client.h"

#include <gtest/gtest.h>

#include <string>

namespace halvora::mail {
namespace {

TEST(LoopbackAddress, OnlyTheLoopbackAddressItself) {
  const std::pair<const char*, bool> cases[] = {
      {"127.0.0.1", true},
      {"::1", true},
      {"::ffff:127.0.0.1", true},
      {"127.0.0.2", false},
      {"127.1.2.3", false},
      {"10.0.0.1", false},
      {"192.168.1.10", false},
      {"::", false},
      {"0.0.0.0", false},
      {"::ffff:10.0.0.1", false},
      {"fe80::1", false},
      {"2001:db8::1", false},
      {"localhost", false},  // a name is never judged: only the connected address
      {"", false},
  };
  for (const auto& [address, loopback] : cases) {
    EXPECT_EQ(is_loopback_address(address), loopback) << address;
  }
}

struct DotCase {
  std::string in;
  std::string want;
};

// In the fourth case a lone "." becomes ".." and "..two" becomes "...two", leaving the appended
// "." as the only one that ends the data.
TEST(DotStuff, LineEndsAndLeadingDots) {
  const DotCase cases[] = {
      {"a\r\nb\r\n", "a\r\nb\r\n.\r\n"},
      {"bare\nlf\n", "bare\r\nlf\r\n.\r\n"},
      {".starts\r\n", "..starts\r\n.\r\n"},
      {"x\r\n.\r\n..two\n.\n", "x\r\n..\r\n...two\r\n..\r\n.\r\n"},
      {"no final line end", "no final line end\r\n.\r\n"},
      {"mid.dot\r\n", "mid.dot\r\n.\r\n"},
      {"", ".\r\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(dot_stuff(c.in), c.want) << c.in;
}

TEST(JoinHostPort, BracketsIPv6) {
  EXPECT_EQ(join_host_port("mail.example.org", 25), "mail.example.org:25");
  EXPECT_EQ(join_host_port("127.0.0.1", 2525), "127.0.0.1:2525");
  EXPECT_EQ(join_host_port("::1", 25), "[::1]:25");
}

}  // namespace
}  // namespace halvora::mail
