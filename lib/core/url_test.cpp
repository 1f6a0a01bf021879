#include "lib/core/url.h"

#include <gtest/gtest.h>

namespace halvora::core {
namespace {

// Both blank styles side by side: the query form ("+") and the component form ("%20") must
// differ only in the blank.
TEST(UrlTest, PercentEncode) {
  struct Case {
    std::string in, plus, percent;
  };
  const Case cases[] = {
      {"", "", ""},
      {"AZaz09-_.~", "AZaz09-_.~", "AZaz09-_.~"},
      {"a b+c&d=e/f?", "a+b%2Bc%26d%3De%2Ff%3F", "a%20b%2Bc%26d%3De%2Ff%3F"},
      {"\xc3\xa9%", "%C3%A9%25", "%C3%A9%25"},
      {std::string("\0\x1f\x7f\xff", 4), "%00%1F%7F%FF", "%00%1F%7F%FF"},
      {"#!*'();:@$,[]", "%23%21%2A%27%28%29%3B%3A%40%24%2C%5B%5D",
       "%23%21%2A%27%28%29%3B%3A%40%24%2C%5B%5D"},
  };
  for (const auto& c : cases) {
    std::string plus = "=";
    percent_encode(plus, c.in, SpaceAs::kPlus);
    EXPECT_EQ(plus, "=" + c.plus) << c.in;  // appends, keeps what was there
    std::string percent;
    percent_encode(percent, c.in, SpaceAs::kPercent);
    EXPECT_EQ(percent, c.percent) << c.in;
  }
}

}  // namespace
}  // namespace halvora::core
