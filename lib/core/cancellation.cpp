/*
 * Contexts are handles to one heap-allocated state, and err() finds out by polling it: no thread
 * or timer watches the deadline or the probe, so an end shows only when someone asks.
 */
#include "lib/core/cancellation.h"

namespace halvora::core {

const core::Error kErrContextCanceled("context canceled");
const core::Error kErrContextDeadlineExceeded("context deadline exceeded");

Cancellation Cancellation::with_cancel() {
  Cancellation ctx;
  ctx.state_ = std::make_shared<State>();
  return ctx;
}

Cancellation Cancellation::with_deadline(core::Instant deadline, Clock clock) {
  Cancellation ctx = with_cancel();
  ctx.state_->deadline = deadline;
  ctx.state_->clock = std::move(clock);
  return ctx;
}

Cancellation Cancellation::with_probe(std::shared_ptr<const Probe> probe) {
  Cancellation ctx = with_cancel();
  ctx.state_->probe = std::move(probe);
  return ctx;
}

void Cancellation::cancel() const {
  if (state_) state_->canceled.store(true, std::memory_order_release);
}

std::optional<core::Error> Cancellation::err() const {
  if (!state_) return std::nullopt;
  // Tested first, so a cancelled context reports cancellation even past its deadline.
  if (state_->canceled.load(std::memory_order_acquire)) return kErrContextCanceled;
  // Reaching the deadline exactly counts as ended. This end is not latched: each call reads the
  // clock again.
  if (state_->deadline && state_->clock() >= *state_->deadline) return kErrContextDeadlineExceeded;
  if (state_->probe && state_->probe->ended()) {
    // Latched, so a probe that costs a system call is not asked again.
    state_->canceled.store(true, std::memory_order_release);
    return kErrContextCanceled;
  }
  return std::nullopt;
}

}  // namespace halvora::core
