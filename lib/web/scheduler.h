// The server's threads (internal to lib/web): one IO loop per core, each run by one thread at a
// time, plus spare threads. Handlers may block (bcrypt, SQL, SMTP); a watchdog sees a loop
// whose threads have all been inside a handler for over a millisecond and hands the loop to a
// spare thread, so cheap requests keep flowing; a held thread leaves the loop when its handler
// returns and rejoins the spares.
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
#include <memory>
#include <thread>
#include <vector>

#include "lib/core/mutex.h"

namespace halvora::web {

class Scheduler {
 public:
  Scheduler(unsigned loops, unsigned spare_threads);
  ~Scheduler();
  Scheduler(const Scheduler&) = delete;
  Scheduler& operator=(const Scheduler&) = delete;

  std::size_t loop_count() const { return loops_.size(); }
  boost::asio::io_context& loop(std::size_t i) { return loops_[i % loops_.size()]->ctx; }

  // Starts the threads and the watchdog; false when the system refuses a thread.
  bool start();
  // Stops the loops and joins every thread. Pending operations are dropped with the loops.
  void stop();

 private:
  struct Loop;
  // A thread that runs IO loops: one loop at a time, until the watchdog hands that loop on.
  struct Runner {
    std::atomic<std::int64_t> busy_since{0};  // steady-clock ns when a handler began; 0: none
    std::atomic<bool> handed_off{false};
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
  void watchdog() HALVORA_EXCLUDES(stop_mu_, spare_mu_);

  std::vector<std::unique_ptr<Loop>> loops_;
  unsigned spare_count_;
  std::vector<std::unique_ptr<Runner>> runners_;
  core::Mutex spare_mu_;
  std::vector<Runner*> spares_ HALVORA_GUARDED_BY(spare_mu_);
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

}  // namespace halvora::web
