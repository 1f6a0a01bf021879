/*
 * Checks from a second thread that the locks are held and released when they should be, and that
 * both condition-variable waits return with the mutex still held. Thread interleavings differ from
 * run to run, but the expected results do not depend on them.
 */
#include "lib/core/mutex.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

namespace halvora::core {
namespace {

// Whether another thread finds `mu` free (and leaves it so).
bool free_elsewhere(Mutex& mu) {
  // A separate thread is needed because calling try_lock on a std::mutex the same thread already
  // holds is undefined behaviour. get() waits for the answer, so the probe has unlocked before
  // this returns.
  return std::async(std::launch::async,
                    [&mu] {
                      if (!mu.try_lock()) return false;
                      mu.unlock();
                      return true;
                    })
      .get();
}

TEST(MutexLockTest, HoldsWhatItNamesUntilItEnds) {
  struct Case {
    const char* name;
    bool same;
  };
  for (const Case& tc : {Case{"two mutexes", false}, Case{"one mutex named twice", true}}) {
    SCOPED_TRACE(tc.name);
    Mutex a;
    Mutex b;
    // In the second case both names refer to a, which would block forever if the lock took it
    // twice.
    Mutex& second = tc.same ? a : b;
    {
      MutexLock lock(a, second);
      EXPECT_FALSE(free_elsewhere(a));
      EXPECT_FALSE(free_elsewhere(second));
    }
    EXPECT_TRUE(free_elsewhere(a));
    EXPECT_TRUE(free_elsewhere(second));
  }
}

TEST(MutexLockTest, PairsTakenInOppositeOrdersDoNotDeadlock) {
  Mutex a;
  Mutex b;
  int shared = 0;  // written under both
  auto run = [&](Mutex& first, Mutex& second) {
    for (int i = 0; i < 20000; ++i) {
      MutexLock lock(first, second);
      ++shared;
    }
  };
  std::thread one(run, std::ref(a), std::ref(b));
  std::thread two(run, std::ref(b), std::ref(a));
  one.join();
  two.join();
  // Two threads add 20000 each.
  EXPECT_EQ(shared, 40000);
}

TEST(CondVarTest, WaitReturnsWithTheLockHeldOnceReady) {
  Mutex mu;
  CondVar cv;
  bool ready = false;
  std::thread setter([&] {
    MutexLock lock(mu);
    ready = true;
    cv.notify_all();
  });
  {
    MutexLock lock(mu);
    // Waiting releases mu so that the setter can take it. If the setter ran first, the predicate
    // is already true and no notification is needed.
    cv.wait(mu, [&] { return ready; });
    EXPECT_TRUE(ready);
    EXPECT_FALSE(free_elsewhere(mu));
  }
  setter.join();
  EXPECT_TRUE(free_elsewhere(mu));
}

TEST(CondVarTest, WaitForTellsWhetherThePredicateHeld) {
  Mutex mu;
  CondVar cv;
  MutexLock lock(mu);
  EXPECT_FALSE(cv.wait_for(mu, std::chrono::milliseconds(1), [] { return false; }));
  EXPECT_FALSE(free_elsewhere(mu));
  // The predicate is tested before any waiting, so the hour is never spent.
  EXPECT_TRUE(cv.wait_for(mu, std::chrono::hours(1), [] { return true; }));
}

}  // namespace
}  // namespace halvora::core
