/*
 * Covers text, identity and codes along wrapped errors, and the helpers that turn errors into
 * failed results.
 */
#include "lib/core/error.h"

#include <gtest/gtest.h>

namespace halvora::core {
namespace {

const Error kSentinel("thing not found");

TEST(ErrorTest, WrapChainsTextAndKeepsIdentity) {
  Error inner = wrap("load .env", kSentinel);
  Error outer = wrap("config load failed", inner);
  EXPECT_EQ(outer.text(), "config load failed: load .env: thing not found");
  EXPECT_TRUE(is(outer, kSentinel));
  EXPECT_TRUE(is(outer, inner));
  // The chain runs from outer to inner only, so inner knows nothing of what wraps it.
  EXPECT_FALSE(is(inner, outer));
}

TEST(ErrorTest, IdentityIsNotTheText) {
  Error same_text("thing not found");
  EXPECT_FALSE(is(same_text, kSentinel));
  Error copy = kSentinel;
  EXPECT_TRUE(is(copy, kSentinel));
}

TEST(ErrorTest, CodeComesFromTheNearestCarrier) {
  Error plain("x");
  EXPECT_EQ(plain.code(), 0);
  Error coded("Not Found", 404);
  // Both wrappers carry code 0, so the search passes two nodes before it finds 404.
  EXPECT_EQ(wrap("a", wrap("b", coded)).code(), 404);
}

TEST(ErrorTest, ResultHelpers) {
  auto f = [](bool ok) -> Result<int> {
    // fail returns a std::unexpected, which converts to the failing side of whatever Result the
    // function returns.
    if (!ok) return fail("nope");
    return 7;
  };
  EXPECT_EQ(*f(true), 7);
  ASSERT_FALSE(f(false));
  EXPECT_EQ(f(false).error().text(), "nope");
  Status s = fail_wrap("open db", kSentinel);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().text(), "open db: thing not found");
}

}  // namespace
}  // namespace halvora::core
