#include "lib/web/thread_priority.h"

#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

namespace halvora::web {

namespace {

// The kernel's struct sched_attr (the C library declares none).
struct SchedAttr {
  std::uint32_t size;
  std::uint32_t sched_policy;
  std::uint64_t sched_flags;
  std::int32_t sched_nice;
  std::uint32_t sched_priority;
  std::uint64_t sched_runtime;
  std::uint64_t sched_deadline;
  std::uint64_t sched_period;
};

// SCHED_FLAG_RESET_ON_FORK of <linux/sched.h>: the one flag of a fair policy that is kept.
constexpr std::uint64_t kResetOnFork = 0x01;

bool get_attr(pid_t tid, SchedAttr& attr) {
  attr = SchedAttr{};
  return ::syscall(SYS_sched_getattr, tid, &attr, sizeof(attr), 0) == 0;
}

}  // namespace

pid_t current_thread_id() {
  return static_cast<pid_t>(::syscall(SYS_gettid));
}

std::optional<int> thread_nice(pid_t tid) {
  if (tid <= 0) return std::nullopt;
  // -1 is also a valid nice value: only errno tells a failure apart.
  errno = 0;
  const int nice = ::getpriority(PRIO_PROCESS, static_cast<id_t>(tid));
  if (nice == -1 && errno != 0) return std::nullopt;
  return nice;
}

std::optional<std::uint64_t> thread_slice_ns(pid_t tid) {
  SchedAttr attr;
  if (tid <= 0 || !get_attr(tid, attr)) return std::nullopt;
  return attr.sched_runtime;
}

bool set_thread_schedule(pid_t tid, int nice, std::uint64_t slice_ns) {
  // Thread id 0 would mean the calling thread: never meant here.
  if (tid <= 0) return false;
  SchedAttr attr;
  if (get_attr(tid, attr) && (attr.sched_policy == SCHED_OTHER || attr.sched_policy == SCHED_BATCH)) {
    attr.size = sizeof(attr);
    attr.sched_flags &= kResetOnFork;
    attr.sched_nice = nice;
    attr.sched_runtime = slice_ns;
    if (::syscall(SYS_sched_setattr, tid, &attr, 0) == 0) return true;
    if (errno == EPERM || errno == ESRCH) return false;
    // A kernel that refuses the slice still takes the nice value below.
  }
  return ::setpriority(PRIO_PROCESS, static_cast<id_t>(tid), nice) == 0;
}

}  // namespace halvora::web
