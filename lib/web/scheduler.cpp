/*
 * Runs each loop's handlers one by one on a runner thread, which checks between handlers whether
 * its loop was handed on. HandlerScope stamps the runner's busy_since; the watchdog reads the
 * stamps and, when a loop is held, assigns it a runner from spares_. The replaced runner unlists
 * itself, resets its state and returns to spares_. Threads exist only from start() on, and stop()
 * joins them.
 */
#include "lib/web/scheduler.h"

#include <chrono>
#include <system_error>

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

}  // namespace

HandlerScope::HandlerScope() {
  if (tl_busy_since != nullptr) tl_busy_since->store(steady_ns(), std::memory_order_relaxed);
}

HandlerScope::~HandlerScope() {
  if (tl_busy_since != nullptr) tl_busy_since->store(0, std::memory_order_relaxed);
}

Scheduler::Scheduler(unsigned loops, unsigned spare_threads) : spare_count_(spare_threads) {
  // hardware_concurrency() may return 0 when the count is unknown; at least one loop must exist,
  // as loop() takes its index modulo their number.
  if (loops == 0) loops = std::max(1u, std::thread::hardware_concurrency());
  for (unsigned i = 0; i < loops; ++i) loops_.push_back(std::make_unique<Loop>());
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

void Scheduler::run_runner(Runner& r) {
  tl_busy_since = &r.busy_since;
  for (;;) {
    Loop* loop = nullptr;
    {
      core::MutexLock lock(r.mu);
      r.cv.wait(r.mu, [&]() HALVORA_REQUIRES(r.mu) { return r.quit || r.assigned != nullptr; });
      if (r.quit) return;
      loop = r.assigned;
    }
    // run_one() returns after a single handler, so a flag set while that handler blocked is seen
    // before the next one starts.
    while (!r.handed_off.load(std::memory_order_acquire) && !loop->ctx.stopped()) {
      loop->ctx.run_one();
    }
    {
      core::MutexLock lock(loop->mu);
      std::erase(loop->runners, &r);
    }
    {
      core::MutexLock lock(r.mu);
      // Both this and handed_off are reset before the runner joins spares_: from then on the
      // watchdog may assign it again, and a late reset would wipe out the new loop, while a stale
      // flag would make the runner leave it at once.
      r.assigned = nullptr;
      if (r.quit) return;
    }
    r.handed_off.store(false, std::memory_order_release);
    core::MutexLock lock(spare_mu_);
    spares_.push_back(&r);
  }
}

void Scheduler::watchdog() {
  core::MutexLock stop_lock(stop_mu_);
  int idle_ticks = 0;
  auto period = [&] {
    return idle_ticks > kIdleTicksBeforeBackOff
               ? std::chrono::duration_cast<std::chrono::microseconds>(kWatchdogIdlePeriod)
               : std::chrono::duration_cast<std::chrono::microseconds>(kWatchdogPeriod);
  };
  while (!stop_cv_.wait_for(stop_mu_, period(),
                            [this]() HALVORA_REQUIRES(stop_mu_) { return stopped_; })) {
    const std::int64_t now = steady_ns();
    bool any_busy = false;
    for (auto& loop : loops_) {
      Runner* spare = nullptr;
      {
        core::MutexLock lock(loop->mu);
        // One free or recently busy thread is enough to clear this. With now = 10,000,000, a stamp
        // of 9,200,000 (0.8 ms) clears it and 8,900,000 (1.1 ms) does not. Threads already handed
        // off don't count, as they are about to leave.
        bool held = true;
        for (Runner* r : loop->runners) {
          if (r->handed_off.load(std::memory_order_relaxed)) continue;
          std::int64_t since = r->busy_since.load(std::memory_order_relaxed);
          if (since != 0) any_busy = true;
          if (since == 0 || now - since < kHandOffAfterNs) held = false;
        }
        if (!held) continue;
        {
          core::MutexLock spare_lock(spare_mu_);
          if (spares_.empty()) continue;  // all spares busy: the loop waits for its thread
          spare = spares_.back();
          spares_.pop_back();
        }
        // The held threads leave the loop when their handlers return.
        for (Runner* r : loop->runners) r->handed_off.store(true, std::memory_order_release);
      }
      // Called after the block above has released loop->mu, because assign() locks it itself.
      assign(*spare, loop.get());
    }
    idle_ticks = any_busy ? 0 : idle_ticks + 1;
  }
}

bool Scheduler::start() {
  if (started_) return true;
  try {
    const std::size_t total = loops_.size() + spare_count_;
    for (std::size_t i = 0; i < total; ++i) {
      runners_.push_back(std::make_unique<Runner>());
      Runner* r = runners_.back().get();
      r->thread = std::thread([this, r] { run_runner(*r); });
      if (i < loops_.size()) {
        assign(*r, loops_[i].get());
      } else {
        core::MutexLock lock(spare_mu_);
        spares_.push_back(r);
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
