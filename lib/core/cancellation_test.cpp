#include "lib/core/cancellation.h"

#include <gtest/gtest.h>

namespace halvora::core {
namespace {

TEST(Cancellation, DefaultNeverEnds) {
  Cancellation ctx;
  ctx.cancel();
  EXPECT_FALSE(ctx.err());
}

TEST(Cancellation, CancelReachesEveryCopy) {
  Cancellation ctx = Cancellation::with_cancel();
  Cancellation copy = ctx;
  EXPECT_FALSE(copy.err());
  ctx.cancel();
  ASSERT_TRUE(copy.err());
  EXPECT_TRUE(core::is(*copy.err(), kErrContextCanceled));
  EXPECT_EQ(copy.err()->text(), "context canceled");
}

TEST(Cancellation, DeadlineIsReachedAtItsInstant) {
  core::Instant t0(std::chrono::seconds(1000));
  core::Instant clock_now = t0 - std::chrono::nanoseconds(1);
  Cancellation ctx = Cancellation::with_deadline(t0, [&] { return clock_now; });
  EXPECT_FALSE(ctx.err());
  clock_now = t0;
  ASSERT_TRUE(ctx.err());
  EXPECT_TRUE(core::is(*ctx.err(), kErrContextDeadlineExceeded));
  EXPECT_EQ(ctx.err()->text(), "context deadline exceeded");
}

}  // namespace
}  // namespace halvora::core
