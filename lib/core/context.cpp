/*
 * Builds contexts on one shared state, where a null pointer stands for a context that never ends.
 * The factories fill in the state before they return it; afterwards only the canceled flag
 * changes, so err() takes no lock.
 */
#include "lib/core/context.h"

namespace halvora::core {

const core::Error kErrContextCanceled("context canceled");
const core::Error kErrContextDeadlineExceeded("context deadline exceeded");

Context Context::with_cancel() {
  Context ctx;
  ctx.state_ = std::make_shared<State>();
  return ctx;
}

Context Context::with_deadline(core::Instant deadline, Clock clock) {
  Context ctx = with_cancel();
  ctx.state_->deadline = deadline;
  ctx.state_->clock = std::move(clock);
  return ctx;
}

void Context::cancel() const {
  if (state_) state_->canceled.store(true, std::memory_order_release);
}

std::optional<core::Error> Context::err() const {
  if (!state_) return std::nullopt;
  // Tested before the deadline, so a context both cancelled and expired reports the cancellation.
  if (state_->canceled.load(std::memory_order_acquire)) return kErrContextCanceled;
  if (state_->deadline && state_->clock() >= *state_->deadline) return kErrContextDeadlineExceeded;
  return std::nullopt;
}

}  // namespace halvora::core
