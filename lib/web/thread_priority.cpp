#include "lib/web/thread_priority.h"

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

namespace halvora::web {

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

bool set_thread_nice(pid_t tid, int nice) {
  // Thread id 0 would mean the calling thread: never meant here.
  if (tid <= 0) return false;
  return ::setpriority(PRIO_PROCESS, static_cast<id_t>(tid), nice) == 0;
}

}  // namespace halvora::web
