// Test support: a logger whose entries are kept in memory, without colours.
#pragma once

#include <memory>
#include <string>

#include "lib/core/mutex.h"
#include "lib/sql/log.h"

namespace halvora::sql::testing {

// Copying is deleted because the logger's callback holds this object's address. For the same
// reason code that keeps a copy of the shared logger must not write to it after this object is
// gone.
class CapturedLog {
 public:
  explicit CapturedLog(LogLevel level = LogLevel::kInfo)
      : logger_(std::make_shared<const Logger>(
            level, [this](std::string_view s) { append(s); }, /*colour=*/false)) {}
  CapturedLog(const CapturedLog&) = delete;
  CapturedLog& operator=(const CapturedLog&) = delete;

  const std::shared_ptr<const Logger>& logger() const { return logger_; }
  // Returns a copy made under the lock, so other threads may go on logging while the caller reads
  // it.
  std::string text() const {
    core::MutexLock lock(mu_);
    return text_;
  }
  void clear() {
    core::MutexLock lock(mu_);
    text_.clear();
  }

 private:
  void append(std::string_view s) {
    core::MutexLock lock(mu_);
    text_.append(s);
  }
  mutable core::Mutex mu_;
  std::string text_ HALVORA_GUARDED_BY(mu_);
  // Declared last so that the mutex and text its callback uses are built before it and destroyed
  // after it.
  std::shared_ptr<const Logger> logger_;
};

}  // namespace halvora::sql::testing
