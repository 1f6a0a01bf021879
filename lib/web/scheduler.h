// The server's threads (internal to lib/web): IO loops, one per CPU the process may run on,
// each run by one thread at a time, plus spare threads and a small reserve. Handlers may block
// (bcrypt, SQL, SMTP); a watchdog sees a loop whose threads have all been inside a handler for
// over a millisecond and hands the loop to a spare thread, so cheap requests keep flowing; a
// held thread leaves the loop when its handler returns and rejoins the spares.
//
// A held thread runs the rest of its handler at a lower priority (a higher nice value, the
// kernel's default time slice), while the threads serving loops and the watchdog run with the
// shortest slice, so that on a busy CPU they preempt it as soon as they wake: a cheap request
// then waits for the hand-off, not behind every long handler on its CPU. Leaving the loop, the
// thread takes its priority back; where the system refuses that (no CAP_SYS_NICE, RLIMIT_NICE
// too low), the thread retires instead of serving loops at the low priority, and the watchdog
// starts a fresh one in its place.
//
// When every spare is held too, the watchdog hands the loop to a reserve thread instead. A
// reserve thread answers only the requests the App keeps answering when busy (the health
// check, static files) and gives every other one a prompt 503 (see Connection::serve), so the
// server never stops answering however many handlers wait. As soon as a spare is free again,
// the loop goes back to it and the reserve thread back to the reserve.
//
// Concurrency: during a hand-off two threads may run one io_context at once. That is safe
// because every connection keeps exactly one operation pending (see connection.h), so the
// handlers of one connection never run at the same time; state shared between connections
// lives here and is guarded by the mutexes and atomics noted beside it.
#pragma once

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <cstdint>
#include <cstddef>
#include <memory>
#include <sys/types.h>
#include <thread>
#include <vector>

#include "lib/core/mutex.h"

namespace halvora::web {

class Scheduler {
 public:
  // `loops` 0: one per CPU of the process's affinity mask. `reserve_threads` 0: one per loop
  // and two more.
  Scheduler(unsigned loops, unsigned spare_threads, unsigned reserve_threads = 0);
  ~Scheduler();
  Scheduler(const Scheduler&) = delete;
  Scheduler& operator=(const Scheduler&) = delete;

  std::size_t loop_count() const { return loops_.size(); }
  boost::asio::io_context& loop(std::size_t i) { return loops_[i % loops_.size()]->ctx; }

  // Starts the threads and the watchdog; false when the system refuses a thread.
  bool start();
  // Stops the loops and joins every thread. Pending operations are dropped with the loops.
  void stop();

  // True on a reserve thread that runs a loop while every spare is held: the request at hand
  // is served only when the App keeps answering it when busy.
  static bool refusing();

 private:
  struct Loop;
  // A thread that runs IO loops: one loop at a time, until the watchdog hands that loop on.
  struct Runner {
    std::atomic<std::int64_t> busy_since{0};  // steady-clock ns when a handler began; 0: none
    std::atomic<bool> handed_off{false};
    std::atomic<pid_t> tid{0};          // the thread's kernel id, set when it starts; 0 before
    std::atomic<int> normal_nice{0};    // the nice value it started with
    std::atomic<bool> lowered{false};   // the watchdog raised its nice value in a held handler
    std::atomic<bool> retiring{false};  // it could not take its priority back and ended
    // Held by the watchdog while it lowers the thread, by the thread when a handler ends.
    core::Mutex priority_mu;
    bool reserve = false;  // a reserve thread; set before the thread starts
    core::Mutex mu;
    core::CondVar cv;
    Loop* assigned HALVORA_GUARDED_BY(mu) = nullptr;
    bool quit HALVORA_GUARDED_BY(mu) = false;
    std::thread thread;
  };
  struct Loop {
    boost::asio::io_context ctx;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard{
        ctx.get_executor()};
    core::Mutex mu;
    std::vector<Runner*> runners HALVORA_GUARDED_BY(mu);  // threads running ctx now
  };
  friend class HandlerScope;

  void run_runner(Runner& r) HALVORA_EXCLUDES(spare_mu_);
  void assign(Runner& r, Loop* loop);
  // Raises the nice value of a runner held in a long handler (see the header comment).
  // `now`: the watchdog's look that found it held.
  static void lower_priority(Runner& r, std::int64_t now);
  // Starts (again) the thread of a runner that is in no loop and no list; false when the
  // system refuses a thread.
  bool launch(Runner& r);
  // Takes the runners that retired since the last look off their loops and starts fresh
  // threads for them. Only the watchdog calls it (it walks runners_).
  void replace_retired() HALVORA_EXCLUDES(spare_mu_);
  void watchdog() HALVORA_EXCLUDES(stop_mu_, spare_mu_);
  // One look at one loop: a spare (or a reserve thread) for a held loop, a spare for a loop
  // that only a reserve thread runs. False when the loop had no handler running.
  bool tend(Loop& loop, std::int64_t now) HALVORA_EXCLUDES(spare_mu_);

  std::vector<std::unique_ptr<Loop>> loops_;
  unsigned spare_count_;
  unsigned reserve_count_;
  std::vector<std::unique_ptr<Runner>> runners_;
  core::Mutex spare_mu_;
  std::vector<Runner*> spares_ HALVORA_GUARDED_BY(spare_mu_);
  std::vector<Runner*> reserve_ HALVORA_GUARDED_BY(spare_mu_);
  static thread_local Runner* current_;  // the runner of the calling thread, if any
  std::thread watchdog_thread_;
  core::Mutex stop_mu_;
  core::CondVar stop_cv_;
  bool stopped_ HALVORA_GUARDED_BY(stop_mu_) = false;
  bool started_ = false;
};

// Marks the calling loop thread as inside a handler for its lifetime, so that the watchdog can
// see a handler that blocks. Outside the scheduler's threads it does nothing.
class HandlerScope {
 public:
  HandlerScope();
  ~HandlerScope();
  HandlerScope(const HandlerScope&) = delete;
  HandlerScope& operator=(const HandlerScope&) = delete;
};

// The CPUs the process may run on (its affinity mask), at least 1.
unsigned usable_cpus();

}  // namespace halvora::web
