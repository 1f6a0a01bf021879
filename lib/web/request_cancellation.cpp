#include "lib/web/request_cancellation.h"

#include <poll.h>

#include "lib/core/mutex.h"

namespace halvora::web {

// Polls the client's socket until the request is over; afterwards it only says "ended".
class ClientProbe final : public core::Cancellation::Probe {
 public:
  explicit ClientProbe(int fd) : fd_(fd) {}

  bool ended() const override {
    core::MutexLock lock(mu_);
    if (over_) return true;
    if (fd_ < 0) return false;
    // Only hang-ups are asked for: readable bytes (a pipelined request) are no end.
    pollfd p{.fd = fd_, .events = POLLRDHUP, .revents = 0};
    if (::poll(&p, 1, 0) <= 0) return false;  // nothing to report, or interrupted
    return (p.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) != 0;
  }

  // The request is over: from now on the descriptor is not ours to poll.
  void end() {
    core::MutexLock lock(mu_);
    over_ = true;
    fd_ = -1;
  }

 private:
  mutable core::Mutex mu_;
  int fd_ HALVORA_GUARDED_BY(mu_);
  bool over_ HALVORA_GUARDED_BY(mu_) = false;
};

RequestCancellation::~RequestCancellation() {
  if (probe_) probe_->end();
}

core::Cancellation RequestCancellation::get() {
  if (!probe_) {
    probe_ = std::make_shared<ClientProbe>(client_fd_);
    ctx_ = core::Cancellation::with_probe(probe_);
  }
  return ctx_;
}

}  // namespace halvora::web
