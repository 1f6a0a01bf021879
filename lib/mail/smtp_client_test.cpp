#include "lib/mail/smtp_client.h"

#include <gtest/gtest.h>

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
    EXPECT_EQ(isLoopbackAddress(address), loopback) << address;
  }
}

}  // namespace
}  // namespace halvora::mail
