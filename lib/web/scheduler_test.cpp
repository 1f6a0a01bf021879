// The scheduler's threads: a thread held in a long handler runs the rest of it at a lower
// priority, and no thread serves a loop at that priority afterwards, whether or not the
// process may take a priority back (CAP_SYS_NICE, RLIMIT_NICE).
#include "lib/web/scheduler.h"

#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/post.hpp>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "lib/web/thread_priority.h"

namespace halvora::web {
namespace {

using Clock = std::chrono::steady_clock;
// Upper bounds of the waits below; reached only when the behaviour is missing.
constexpr auto kPatience = std::chrono::seconds(10);
constexpr auto kPoll = std::chrono::microseconds(200);

// Polls `done` until it holds or the patience runs out.
template <typename Pred>
bool eventually(Pred done, Clock::duration patience = kPatience) {
  const auto end = Clock::now() + patience;
  while (!done()) {
    if (Clock::now() > end) return false;
    std::this_thread::sleep_for(kPoll);
  }
  return true;
}

bool thread_alive(pid_t tid) {
  return std::filesystem::exists("/proc/self/task/" + std::to_string(tid));
}

// What one short task saw of the thread that ran it.
struct Probe {
  int nice = 0;
  std::uint64_t slice_ns = 0;
  bool refusing = false;
};

// Runs one task on loop 0 and waits for it.
bool probe(Scheduler& s, Probe& out) {
  std::atomic<bool> ran{false};
  boost::asio::post(s.loop(0), [&] {
    out.nice = thread_nice(current_thread_id()).value_or(-100);
    out.slice_ns = thread_slice_ns(current_thread_id()).value_or(0);
    out.refusing = Scheduler::refusing();
    ran.store(true);
  });
  return eventually([&] { return ran.load(); });
}

// Several rounds of: a handler on loop 0 that waits until the watchdog has lowered its
// thread's priority, then short tasks on the same loop, each of which must run at the normal
// priority and time slice on a spare (not the reserve). More rounds than spares, so a held thread that came
// back (or was not replaced) would be the one serving the loop in a later round. Returns what
// went wrong, or "" when nothing did.
std::string held_threads_round_trip(bool expect_retired) {
  constexpr int kRounds = 5;
  constexpr int kProbesPerRound = 20;
  const int normal = thread_nice(current_thread_id()).value_or(0);
  if (normal >= 19) return "";  // nothing lower to go to
  Scheduler s(1, 2, 1);
  if (!s.start()) return "the scheduler did not start";
  Probe first;
  if (!probe(s, first)) return "the loop did not answer";
  for (int round = 0; round < kRounds; ++round) {
    std::atomic<pid_t> held_tid{0};
    std::atomic<bool> lowered{false};
    std::atomic<bool> done{false};
    boost::asio::post(s.loop(0), [&] {
      HandlerScope busy;
      const pid_t tid = current_thread_id();
      held_tid.store(tid);
      lowered.store(eventually([&] { return thread_nice(tid).value_or(normal) > normal; },
                               kPatience / 2));
      done.store(true);
    });
    if (!eventually([&] { return done.load(); })) return "the long handler never ended";
    if (!lowered.load()) return "the held thread kept its priority";
    for (int i = 0; i < kProbesPerRound; ++i) {
      Probe p;
      if (!probe(s, p)) return "the loop stopped answering";
      if (p.nice != normal || p.slice_ns != first.slice_ns) {
        return "round " + std::to_string(round) + ": a loop ran at nice " + std::to_string(p.nice) +
               " with a " + std::to_string(p.slice_ns) + " ns slice, not " +
               std::to_string(normal) + " with " + std::to_string(first.slice_ns);
      }
    }
    // A retired thread is replaced: the loop goes back from the reserve to a fresh spare.
    if (!eventually([&] {
          Probe p;
          return probe(s, p) && !p.refusing && p.nice == normal;
        })) {
      return "round " + std::to_string(round) + ": no spare took the loop back";
    }
    const pid_t tid = held_tid.load();
    const bool retired = eventually([&] { return !thread_alive(tid) || !expect_retired; }) &&
                         !thread_alive(tid);
    if (retired != expect_retired) {
      return "round " + std::to_string(round) +
             (expect_retired ? ": the held thread lives on" : ": the held thread ended");
    }
  }
  s.stop();
  return "";
}

bool has_cap_sys_nice() {
  __user_cap_header_struct head{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2]{};
  if (::syscall(SYS_capget, &head, data) != 0) return false;
  return (data[CAP_TO_INDEX(CAP_SYS_NICE)].effective & CAP_TO_MASK(CAP_SYS_NICE)) != 0;
}

// Drops CAP_SYS_NICE from the calling thread; threads it starts later inherit that.
bool drop_cap_sys_nice() {
  __user_cap_header_struct head{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2]{};
  if (::syscall(SYS_capget, &head, data) != 0) return false;
  for (auto& d : data) {
    d.effective &= ~CAP_TO_MASK(CAP_SYS_NICE);
    d.permitted &= ~CAP_TO_MASK(CAP_SYS_NICE);
    d.inheritable &= ~CAP_TO_MASK(CAP_SYS_NICE);
  }
  return ::syscall(SYS_capset, &head, data) == 0 && !has_cap_sys_nice();
}

// RLIMIT_NICE's value is 20 minus the lowest nice value the process may set.
bool set_nice_limit(rlim_t limit) {
  const rlimit r{limit, limit};
  return ::setrlimit(RLIMIT_NICE, &r) == 0;
}

struct Case {
  const char* name;
  bool keep_cap;       // keep CAP_SYS_NICE (needs it to begin with)
  bool allow_restore;  // RLIMIT_NICE lets the process go back to its nice value
  bool expect_retired;
};

class HeldThreadPriority : public ::testing::TestWithParam<Case> {};

TEST_P(HeldThreadPriority, NoLoopRunsAtTheLoweredPriority) {
  const Case& c = GetParam();
  if (c.keep_cap && !has_cap_sys_nice()) GTEST_SKIP() << "needs CAP_SYS_NICE";
  rlimit limit{};
  const int normal = thread_nice(current_thread_id()).value_or(0);
  if (c.allow_restore && (::getrlimit(RLIMIT_NICE, &limit) != 0 ||
                          limit.rlim_max < static_cast<rlim_t>(20 - normal))) {
    GTEST_SKIP() << "the hard RLIMIT_NICE is too low and cannot be raised here";
  }
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child sets its own limits and capabilities and starts its own scheduler.
  EXPECT_EXIT(
      {
        if (!set_nice_limit(c.allow_restore ? static_cast<rlim_t>(20 - normal) : 0)) {
          std::fputs("cannot set RLIMIT_NICE", stderr);
          std::_Exit(2);
        }
        if (!c.keep_cap && !drop_cap_sys_nice()) {
          std::fputs("cannot drop CAP_SYS_NICE", stderr);
          std::_Exit(2);
        }
        const std::string fault = held_threads_round_trip(c.expect_retired);
        std::fputs(fault.c_str(), stderr);
        std::_Exit(fault.empty() ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "^$");
}

INSTANTIATE_TEST_SUITE_P(
    Rights, HeldThreadPriority,
    ::testing::Values(Case{"with_cap_sys_nice", true, false, false},
                      Case{"without_cap_rlimit_nice_0", false, false, true},
                      Case{"without_cap_rlimit_nice_allows", false, true, false}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace halvora::web
