// Per-thread scheduling (internal to lib/web): the scheduler lowers the priority of a thread
// held in a long handler, so that the IO loops and the spares that take them over are not
// queued behind it on a busy CPU, and gives the threads that serve loops a short time slice,
// so that waking up they preempt a long handler at once instead of after its slice. Linux
// keeps both per thread; raising the nice value is always allowed, lowering it back needs
// CAP_SYS_NICE or a high enough RLIMIT_NICE.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>

namespace halvora::web {

// The kernel's id of the calling thread.
pid_t current_thread_id();

// The nice value of thread `tid`, if the thread exists.
std::optional<int> thread_nice(pid_t tid);

// The time slice the kernel gives thread `tid` (ns), if it tells.
std::optional<std::uint64_t> thread_slice_ns(pid_t tid);

// Sets the nice value of thread `tid` and, on kernels that take a slice per thread, its time
// slice (`slice_ns` 0: the kernel's default). False when the system refuses the nice value (no
// such thread, or a lower value than the thread's without the right to it); a slice the
// kernel does not take is left as it is.
bool set_thread_schedule(pid_t tid, int nice, std::uint64_t slice_ns);

}  // namespace halvora::web
