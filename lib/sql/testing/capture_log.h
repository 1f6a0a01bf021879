// Test support: a logger whose entries are kept in memory, without colours.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "lib/sql/log.h"

namespace halvora::sql::testing {

class CapturedLog {
 public:
  explicit CapturedLog(LogLevel level = LogLevel::kInfo)
      : logger_(std::make_shared<const Logger>(
            level, [this](std::string_view s) { append(s); }, /*colour=*/false)) {}
  CapturedLog(const CapturedLog&) = delete;
  CapturedLog& operator=(const CapturedLog&) = delete;

  const std::shared_ptr<const Logger>& logger() const { return logger_; }
  std::string text() const {
    std::lock_guard lock(mu_);
    return text_;
  }
  void clear() {
    std::lock_guard lock(mu_);
    text_.clear();
  }

 private:
  void append(std::string_view s) {
    std::lock_guard lock(mu_);
    text_.append(s);
  }
  mutable std::mutex mu_;
  std::string text_;
  std::shared_ptr<const Logger> logger_;
};

}  // namespace halvora::sql::testing
