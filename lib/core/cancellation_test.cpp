/*
 * Checks how a context ends: by cancel(), at its deadline or through a probe, and that copies end
 * together. Time comes from a variable and the probe from a script, so no test sleeps or needs a
 * real client.
 */
#include "lib/core/cancellation.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>

namespace halvora::core {
namespace {

TEST(Cancellation, DefaultNeverEnds) {
  Cancellation ctx;
  // A default context has no state to mark, so this does nothing.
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
  // Captured by reference: assigning clock_now moves the time the context sees.
  Cancellation ctx = Cancellation::with_deadline(t0, [&] { return clock_now; });
  EXPECT_FALSE(ctx.err());
  clock_now = t0;
  ASSERT_TRUE(ctx.err());
  EXPECT_TRUE(core::is(*ctx.err(), kErrContextDeadlineExceeded));
  EXPECT_EQ(ctx.err()->text(), "context deadline exceeded");
}

// A probe that answers what the test says and counts how often it was asked.
struct ScriptedProbe : Cancellation::Probe {
  // Mutable because ended() is const and still has to count.
  mutable std::atomic<int> asked{0};
  std::atomic<bool> gone{false};
  bool ended() const override {
    ++asked;
    return gone.load();
  }
};

TEST(Cancellation, ProbeEndsEveryCopyAndIsNotAskedAgain) {
  auto probe = std::make_shared<ScriptedProbe>();
  Cancellation ctx = Cancellation::with_probe(probe);
  Cancellation copy = ctx;
  EXPECT_FALSE(ctx.err());
  EXPECT_FALSE(copy.err());
  // One ask per err() call so far, as a live answer is not remembered.
  EXPECT_EQ(probe->asked.load(), 2);
  probe->gone = true;
  ASSERT_TRUE(copy.err());
  EXPECT_TRUE(core::is(*copy.err(), kErrContextCanceled));
  // The end is latched: the probe may be gone or answer otherwise later.
  probe->gone = false;
  ASSERT_TRUE(ctx.err());
  EXPECT_TRUE(core::is(*ctx.err(), kErrContextCanceled));
  // Two live asks plus the one that answered true; later calls stop at the flag.
  EXPECT_EQ(probe->asked.load(), 3);
}

TEST(Cancellation, ProbedContextCanStillBeCancelled) {
  auto probe = std::make_shared<ScriptedProbe>();
  Cancellation ctx = Cancellation::with_probe(probe);
  ctx.cancel();
  ASSERT_TRUE(ctx.err());
  EXPECT_TRUE(core::is(*ctx.err(), kErrContextCanceled));
  // The cancelled flag is tested before the probe, which is therefore never asked.
  EXPECT_EQ(probe->asked.load(), 0);
}

}  // namespace
}  // namespace halvora::core
