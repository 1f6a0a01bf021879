/*
 * Exercises the three kinds of context: never ending, cancellable and with a deadline.
 */
#include "lib/core/context.h"

#include <gtest/gtest.h>

namespace halvora::core {
namespace {

TEST(Context, DefaultNeverEnds) {
  Context ctx;
  // This context has no state, so cancel() must do nothing rather than follow a null pointer.
  ctx.cancel();
  EXPECT_FALSE(ctx.err());
}

TEST(Context, CancelReachesEveryCopy) {
  Context ctx = Context::with_cancel();
  Context copy = ctx;
  EXPECT_FALSE(copy.err());
  ctx.cancel();
  ASSERT_TRUE(copy.err());
  EXPECT_TRUE(core::is(*copy.err(), kErrContextCanceled));
  EXPECT_EQ(copy.err()->text(), "context canceled");
}

TEST(Context, DeadlineIsReachedAtItsInstant) {
  core::Instant t0(std::chrono::seconds(1000));
  core::Instant clock_now = t0 - std::chrono::nanoseconds(1);
  // The lambda captures clock_now by reference, so the assignment below moves time forward without
  // a sleep.
  Context ctx = Context::with_deadline(t0, [&] { return clock_now; });
  EXPECT_FALSE(ctx.err());
  clock_now = t0;
  ASSERT_TRUE(ctx.err());
  EXPECT_TRUE(core::is(*ctx.err(), kErrContextDeadlineExceeded));
  EXPECT_EQ(ctx.err()->text(), "context deadline exceeded");
}

}  // namespace
}  // namespace halvora::core
