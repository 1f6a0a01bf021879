#include "lib/web/scheduler.h"

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <boost/asio/post.hpp>
#include <chrono>
#include <system_error>

#include "lib/web/thread_priority.h"

namespace halvora::web {

namespace {

// The runner of the calling thread; null outside the scheduler's threads.
thread_local std::atomic<std::int64_t>* tl_busy_since = nullptr;

std::int64_t steady_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// A loop whose every thread has been inside a handler this long gets a spare thread.
constexpr std::int64_t kHandOffAfterNs = 1'000'000;
// The watchdog looks every millisecond; after a second without any handler running it looks
// every 10 ms, so an idle server stays idle.
constexpr auto kWatchdogPeriod = std::chrono::milliseconds(1);
constexpr auto kWatchdogIdlePeriod = std::chrono::milliseconds(10);
constexpr int kIdleTicksBeforeBackOff = 1000;
// How much a held thread's nice value rises for the rest of its handler, and the highest nice
// value there is.
constexpr int kHeldNiceRaise = 10;
constexpr int kLowestPriorityNice = 19;
// The time slice of the threads that serve loops and of the watchdog: the kernel's shortest,
// so that waking up they preempt a long handler at once (a held thread gets the kernel's
// default slice back).
constexpr std::uint64_t kServingSliceNs = 100'000;
constexpr std::uint64_t kDefaultSliceNs = 0;
// Fresh threads the watchdog starts per look in place of retired ones (a thread takes some
// tens of microseconds to start).
constexpr std::size_t kReplacementsPerLook = 16;

// Gives the calling thread the serving slice at its nice value; returns that nice value.
int take_serving_slice(pid_t tid) {
  const int nice = thread_nice(tid).value_or(0);
  (void)set_thread_schedule(tid, nice, kServingSliceNs);
  return nice;
}

}  // namespace

HandlerScope::HandlerScope() {
  if (tl_busy_since != nullptr) tl_busy_since->store(steady_ns(), std::memory_order_relaxed);
}

HandlerScope::~HandlerScope() {
  Scheduler::Runner* r = Scheduler::current_;
  if (r == nullptr) return;
  // Under the runner's priority lock: the watchdog lowers a thread only while the handler it
  // saw is still running, so the thread never starts another one at the low priority.
  core::MutexLock lock(r->priority_mu);
  r->busy_since.store(0, std::memory_order_relaxed);
}

thread_local Scheduler::Runner* Scheduler::current_ = nullptr;

unsigned usable_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<unsigned>(n);
  }
  return std::max(1u, std::thread::hardware_concurrency());
}

Scheduler::Scheduler(unsigned loops, unsigned spare_threads, unsigned reserve_threads)
    : spare_count_(spare_threads) {
  if (loops == 0) loops = usable_cpus();
  for (unsigned i = 0; i < loops; ++i) loops_.push_back(std::make_unique<Loop>());
  reserve_count_ = reserve_threads != 0 ? reserve_threads : loops + 2;
}

bool Scheduler::refusing() {
  return current_ != nullptr && current_->reserve &&
         !current_->handed_off.load(std::memory_order_acquire);
}

Scheduler::~Scheduler() {
  stop();
}

void Scheduler::assign(Runner& r, Loop* loop) {
  {
    core::MutexLock lock(loop->mu);
    // Listed before the runner wakes: run_runner erases this entry on leaving, and one added after
    // that would stay behind.
    loop->runners.push_back(&r);
  }
  {
    core::MutexLock lock(r.mu);
    r.assigned = loop;
  }
  r.cv.notify_one();
}

// Called by the watchdog after it marked the runner handed off. Under the runner's priority
// lock, which the runner takes when its handler ends and before it looks at `lowered`.
void Scheduler::lower_priority(Runner& r, std::int64_t now) {
  if (r.lowered.load(std::memory_order_relaxed)) return;
  const pid_t tid = r.tid.load(std::memory_order_acquire);
  if (tid == 0) return;
  core::MutexLock lock(r.priority_mu);
  // The handler that held the loop may have ended since the watchdog looked.
  const std::int64_t since = r.busy_since.load(std::memory_order_relaxed);
  if (since == 0 || now - since < kHandOffAfterNs) return;
  const int normal = r.normal_nice.load(std::memory_order_relaxed);
  const int low = std::min(normal + kHeldNiceRaise, kLowestPriorityNice);
  if (low > normal && set_thread_schedule(tid, low, kDefaultSliceNs)) {
    r.lowered.store(true, std::memory_order_relaxed);
  }
}

bool Scheduler::launch(Runner& r) {
  try {
    r.thread = std::thread([this, &r] { run_runner(r); });
  } catch (const std::system_error&) {
    return false;
  }
  return true;
}

void Scheduler::replace_retired() {
  std::size_t replaced = 0;
  for (auto& owned : runners_) {
    Runner& r = *owned;
    if (!r.retiring.load(std::memory_order_acquire)) continue;
    // A bounded batch per look, so that a crowd of retirements does not delay the hand-offs.
    if (replaced++ == kReplacementsPerLook) break;
    // The thread touches nothing of the runner after marking it, and returns: it is let go
    // instead of joined, since at its low priority it may wait long for a CPU to end on.
    // It left its loop's list to us.
    if (r.thread.joinable()) r.thread.detach();
    Loop* loop = nullptr;
    {
      core::MutexLock lock(r.mu);
      loop = r.assigned;
      r.assigned = nullptr;
    }
    if (loop != nullptr) {
      core::MutexLock lock(loop->mu);
      std::erase(loop->runners, &r);
    }
    r.busy_since.store(0, std::memory_order_relaxed);
    r.handed_off.store(false, std::memory_order_relaxed);
    r.lowered.store(false, std::memory_order_relaxed);
    r.tid.store(0, std::memory_order_relaxed);
    // Started from the watchdog, the new thread has the watchdog's (normal) priority. When the
    // system refuses it, the runner stays marked and the next look tries again.
    if (!launch(r)) continue;
    r.retiring.store(false, std::memory_order_relaxed);
    core::MutexLock lock(spare_mu_);
    (r.reserve ? reserve_ : spares_).push_back(&r);
  }
}

void Scheduler::run_runner(Runner& r) {
  // Names that `top -H`, perf and /proc show.
  ::pthread_setname_np(::pthread_self(), r.reserve ? "web-reserve" : "web-runner");
  tl_busy_since = &r.busy_since;
  current_ = &r;
  const pid_t tid = current_thread_id();
  r.normal_nice.store(take_serving_slice(tid), std::memory_order_relaxed);
  r.tid.store(tid, std::memory_order_release);
  for (;;) {
    Loop* loop = nullptr;
    {
      core::MutexLock lock(r.mu);
      r.cv.wait(r.mu, [&]() HALVORA_REQUIRES(r.mu) { return r.quit || r.assigned != nullptr; });
      if (r.quit) return;
      loop = r.assigned;
    }
    while (!r.handed_off.load(std::memory_order_acquire) && !loop->ctx.stopped()) {
      loop->ctx.run_one();
    }
    // The priority comes back before any lock is taken: a thread preempted at the low
    // priority while holding the loop's lock would stall the watchdog. No lowering can follow:
    // the watchdog lowers only a thread inside the handler it found held.
    if (r.lowered.exchange(false, std::memory_order_relaxed) &&
        !set_thread_schedule(tid, r.normal_nice.load(std::memory_order_relaxed), kServingSliceNs)) {
      // Without the right to take the priority back, this thread must not serve a loop again:
      // it ends, and the watchdog takes it off the loop and starts a fresh one in its place.
      r.retiring.store(true, std::memory_order_release);
      return;
    }
    {
      core::MutexLock lock(loop->mu);
      std::erase(loop->runners, &r);
    }
    {
      core::MutexLock lock(r.mu);
      r.assigned = nullptr;
      if (r.quit) return;
    }
    r.handed_off.store(false, std::memory_order_release);
    core::MutexLock lock(spare_mu_);
    (r.reserve ? reserve_ : spares_).push_back(&r);
  }
}

bool Scheduler::tend(Loop& loop, std::int64_t now) {
  Runner* taken = nullptr;
  bool any_busy = false;
  bool wake = false;
  {
    core::MutexLock lock(loop.mu);
    bool held = true;
    bool only_reserve = true;
    bool active = false;
    for (Runner* r : loop.runners) {
      if (r->handed_off.load(std::memory_order_relaxed)) continue;
      active = true;
      std::int64_t since = r->busy_since.load(std::memory_order_relaxed);
      if (since != 0) any_busy = true;
      if (since == 0 || now - since < kHandOffAfterNs) held = false;
      if (!r->reserve) only_reserve = false;
    }
    if (!active) return any_busy;  // between two runners: the next look decides
    {
      core::MutexLock spare_lock(spare_mu_);
      if (!spares_.empty() && (held || only_reserve)) {
        taken = spares_.back();
        spares_.pop_back();
      } else if (held && !reserve_.empty()) {
        // Every spare is held: a reserve thread keeps the loop answering.
        taken = reserve_.back();
        reserve_.pop_back();
      }
    }
    if (taken == nullptr) return any_busy;
    wake = !held;  // a reserve thread waiting for events leaves at the next one
    // The threads there leave the loop when their handlers return; held ones run the rest of
    // their handler at a lower priority.
    for (Runner* r : loop.runners) {
      const bool was_handed_off = r->handed_off.exchange(true, std::memory_order_acq_rel);
      if (held && !was_handed_off) lower_priority(*r, now);
    }
  }
  assign(*taken, &loop);
  if (wake) {
    // Either thread may take a posted handler; two make sure the reserve one wakes soon.
    boost::asio::post(loop.ctx, [] {});
    boost::asio::post(loop.ctx, [] {});
  }
  return any_busy;
}

void Scheduler::watchdog() {
  ::pthread_setname_np(::pthread_self(), "web-watchdog");
  (void)take_serving_slice(current_thread_id());
  core::MutexLock stop_lock(stop_mu_);
  int idle_ticks = 0;
  auto period = [&] {
    return idle_ticks > kIdleTicksBeforeBackOff
               ? std::chrono::duration_cast<std::chrono::microseconds>(kWatchdogIdlePeriod)
               : std::chrono::duration_cast<std::chrono::microseconds>(kWatchdogPeriod);
  };
  while (!stop_cv_.wait_for(stop_mu_, period(),
                            [this]() HALVORA_REQUIRES(stop_mu_) { return stopped_; })) {
    replace_retired();
    const std::int64_t now = steady_ns();
    bool any_busy = false;
    for (auto& loop : loops_) any_busy = tend(*loop, now) || any_busy;
    idle_ticks = any_busy ? 0 : idle_ticks + 1;
  }
}

bool Scheduler::start() {
  if (started_) return true;
  try {
    const std::size_t spares_end = loops_.size() + spare_count_;
    const std::size_t total = spares_end + reserve_count_;
    for (std::size_t i = 0; i < total; ++i) {
      runners_.push_back(std::make_unique<Runner>());
      Runner* r = runners_.back().get();
      r->reserve = i >= spares_end;
      if (!launch(*r)) return false;
      if (i < loops_.size()) {
        assign(*r, loops_[i].get());
      } else {
        core::MutexLock lock(spare_mu_);
        (r->reserve ? reserve_ : spares_).push_back(r);
      }
    }
    started_ = true;
    watchdog_thread_ = std::thread([this] { watchdog(); });
  } catch (const std::system_error&) {
    return false;
  }
  return true;
}

void Scheduler::stop() {
  {
    core::MutexLock lock(stop_mu_);
    if (stopped_) return;
    stopped_ = true;
  }
  stop_cv_.notify_all();
  // The watchdog ends first, so no loop changes hands while the loops stop and the runners are
  // told to quit.
  if (watchdog_thread_.joinable()) watchdog_thread_.join();
  for (auto& loop : loops_) loop->ctx.stop();
  for (auto& r : runners_) {
    {
      core::MutexLock lock(r->mu);
      r->quit = true;
    }
    r->cv.notify_one();
  }
  for (auto& r : runners_) {
    // A runner whose thread could not be created is still in runners_, but is not joinable.
    if (r->thread.joinable()) r->thread.join();
  }
}

}  // namespace halvora::web
