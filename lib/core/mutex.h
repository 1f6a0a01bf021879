// std::mutex and std::condition_variable with the lock annotations Clang checks: members
// marked HALVORA_GUARDED_BY(mu_) can only be touched with mu_ held (see thread_annotations.h).
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "lib/core/thread_annotations.h"

namespace halvora::core {

class HALVORA_CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  // A short hold (the common case) is waited out by trying a few times before sleeping: a
  // sleep and its wake-up cost far more than the hold itself when many threads meet here.
  void lock() HALVORA_ACQUIRE() {
    for (int i = 0; i < kSpins; ++i) {
      if (mu_.try_lock()) return;
      cpu_relax();
    }
    mu_.lock();
  }
  void unlock() HALVORA_RELEASE() { mu_.unlock(); }
  bool try_lock() HALVORA_TRY_ACQUIRE(true) { return mu_.try_lock(); }

 private:
  static constexpr int kSpins = 100;
  static void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
  }
  friend class CondVar;
  friend class MutexLock;
  std::mutex mu_;
};

// Holds one mutex, or two at once (taken without deadlock against a holder of both in the
// other order; the same mutex twice is taken once), for its lifetime.
class HALVORA_SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mu) HALVORA_ACQUIRE(mu) : first_(mu), second_(nullptr) { mu.lock(); }
  MutexLock(Mutex& a, Mutex& b) HALVORA_ACQUIRE(a, b)
      : first_(a), second_(&a == &b ? nullptr : &b) {
    if (second_ == nullptr) {
      a.lock();
    } else {
      std::lock(a.mu_, b.mu_);
    }
  }
  ~MutexLock() HALVORA_RELEASE() {
    if (second_ != nullptr) second_->unlock();
    first_.unlock();
  }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  Mutex& first_;
  Mutex* second_;
};

// A condition variable for core::Mutex. The waits take the mutex the caller holds; give a
// predicate lambda that reads guarded members HALVORA_REQUIRES(mu) so the analysis sees it runs
// with the lock held.
class CondVar {
 public:
  template <typename Predicate>
  void wait(Mutex& mu, Predicate ready) HALVORA_REQUIRES(mu) {
    std::unique_lock<std::mutex> lock(mu.mu_, std::adopt_lock);
    cv_.wait(lock, std::move(ready));
    lock.release();  // the caller's MutexLock still owns the mutex
  }
  // True when `ready` held before `timeout` ran out.
  template <typename Rep, typename Period, typename Predicate>
  bool wait_for(Mutex& mu, std::chrono::duration<Rep, Period> timeout, Predicate ready)
      HALVORA_REQUIRES(mu) {
    std::unique_lock<std::mutex> lock(mu.mu_, std::adopt_lock);
    const bool done = cv_.wait_for(lock, timeout, std::move(ready));
    lock.release();
    return done;
  }
  void notify_one() { cv_.notify_one(); }
  void notify_all() { cv_.notify_all(); }

 private:
  std::condition_variable cv_;
};

}  // namespace halvora::core
