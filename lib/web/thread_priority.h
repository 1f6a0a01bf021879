// Per-thread nice values (internal to lib/web): the scheduler lowers the priority of a thread
// held in a long handler, so that the IO loops and the spares that take them over are not
// queued behind it on a busy CPU. Linux keeps the nice value per thread; raising it is always
// allowed, lowering it back needs CAP_SYS_NICE or a high enough RLIMIT_NICE.
#pragma once

#include <sys/types.h>

#include <optional>

namespace halvora::web {

// The kernel's id of the calling thread.
pid_t current_thread_id();

// The nice value of thread `tid`, if the thread exists.
std::optional<int> thread_nice(pid_t tid);

// Sets the nice value of thread `tid`; false when the system refuses (no such thread, or a
// lower value than the thread's without the right to it).
bool set_thread_nice(pid_t tid, int nice);

}  // namespace halvora::web
