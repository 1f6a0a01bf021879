// A cancellation context that a caller hands down to slow operations (a mail delivery, say):
// it can be cancelled by its owner, carry a deadline, or end when a probe says so (a client
// that hung up). A default-constructed context never ends. Copies share one state, so
// cancelling any copy ends them all.
#pragma once

#include <atomic>
#include <memory>
#include <optional>

#include "lib/core/error.h"
#include "lib/core/time.h"

namespace halvora::core {

// The errors of an ended context; callers recognise them with core::is.
extern const core::Error kErrContextCanceled;          // "context canceled"
extern const core::Error kErrContextDeadlineExceeded;  // "context deadline exceeded"

class Cancellation {
 public:
  // Something outside the context that may end it and is only found out by asking: err() asks
  // it on every call until it answers true, and the context stays ended from then on. It is
  // asked from whichever thread calls err(), so it must be safe to ask from any thread.
  class Probe {
   public:
    virtual ~Probe() = default;
    virtual bool ended() const = 0;
  };

  // A context that never ends.
  Cancellation() = default;

  // A context that can be cancelled with cancel().
  static Cancellation with_cancel();
  // A cancellable context that also ends when `clock` reaches `deadline`.
  static Cancellation with_deadline(core::Instant deadline, Clock clock = core::now);
  // A cancellable context that also ends once `probe` reports an end (kErrContextCanceled).
  static Cancellation with_probe(std::shared_ptr<const Probe> probe);

  // Ends the context (and every copy of it); a context that never ends ignores this.
  void cancel() const;

  // None while the context is live; else kErrContextCanceled or kErrContextDeadlineExceeded.
  std::optional<core::Error> err() const;

 private:
  struct State {
    std::atomic<bool> canceled{false};
    std::optional<core::Instant> deadline;
    Clock clock;
    std::shared_ptr<const Probe> probe;
  };
  std::shared_ptr<State> state_;
};

}  // namespace halvora::core
