#include "lib/core/context.h"

namespace halvora::core {

const core::Error ErrContextCanceled("context canceled");
const core::Error ErrContextDeadlineExceeded("context deadline exceeded");

Context Context::WithCancel() {
  Context ctx;
  ctx.state_ = std::make_shared<State>();
  return ctx;
}

Context Context::WithDeadline(core::Instant deadline, Clock clock) {
  Context ctx = WithCancel();
  ctx.state_->deadline = deadline;
  ctx.state_->clock = std::move(clock);
  return ctx;
}

void Context::Cancel() const {
  if (state_) state_->canceled.store(true, std::memory_order_release);
}

std::optional<core::Error> Context::Err() const {
  if (!state_) return std::nullopt;
  if (state_->canceled.load(std::memory_order_acquire)) return ErrContextCanceled;
  if (state_->deadline && state_->clock() >= *state_->deadline) return ErrContextDeadlineExceeded;
  return std::nullopt;
}

}  // namespace halvora::core
