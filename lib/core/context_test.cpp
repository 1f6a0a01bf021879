#include "lib/core/context.h"

#include <gtest/gtest.h>

namespace halvora::core {
namespace {

TEST(Context, DefaultNeverEnds) {
  Context ctx;
  ctx.Cancel();
  EXPECT_FALSE(ctx.Err());
}

TEST(Context, CancelReachesEveryCopy) {
  Context ctx = Context::WithCancel();
  Context copy = ctx;
  EXPECT_FALSE(copy.Err());
  ctx.Cancel();
  ASSERT_TRUE(copy.Err());
  EXPECT_TRUE(core::is(*copy.Err(), ErrContextCanceled));
  EXPECT_EQ(copy.Err()->text(), "context canceled");
}

TEST(Context, DeadlineIsReachedAtItsInstant) {
  core::Instant t0(std::chrono::seconds(1000));
  core::Instant clock_now = t0 - std::chrono::nanoseconds(1);
  Context ctx = Context::WithDeadline(t0, [&] { return clock_now; });
  EXPECT_FALSE(ctx.Err());
  clock_now = t0;
  ASSERT_TRUE(ctx.Err());
  EXPECT_TRUE(core::is(*ctx.Err(), ErrContextDeadlineExceeded));
  EXPECT_EQ(ctx.Err()->text(), "context deadline exceeded");
}

}  // namespace
}  // namespace halvora::core
