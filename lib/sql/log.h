// The SQL log: one entry per executed statement (level permitting) and for the layer's own
// messages. Entries start with "\r\n", the local date and time, then the source location of
// the caller outside the database layer.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>

namespace halvora::sql {

enum class LogLevel { kSilent, kError, kWarn, kInfo };

class Logger {
 public:
  using Sink = std::function<void(std::string_view)>;

  static constexpr std::chrono::milliseconds kSlowThreshold{200};

  // Writes to standard output with ANSI colours unless another sink is given.
  explicit Logger(LogLevel level, Sink sink = {}, bool colour = true);

  LogLevel level() const { return level_; }

  // Whether `trace` would write an entry for a statement with this outcome.
  bool traces(bool failed, std::chrono::nanoseconds elapsed) const;

  // One executed statement. `error` empty means success; "record not found" marks a
  // single-record lookup that found nothing. `rows` absent prints "-".
  void trace(const std::source_location& loc, std::chrono::nanoseconds elapsed,
             std::optional<std::int64_t> rows, std::string_view sql, std::string_view error) const;

  void error(const std::source_location& loc, std::string_view message) const;
  void warn(const std::source_location& loc, std::string_view message) const;
  void info(const std::source_location& loc, std::string_view message) const;

 private:
  void message(const std::source_location& loc, std::string_view tag, std::string_view colour,
               std::string_view text) const;
  void write(std::string_view entry) const;

  LogLevel level_;
  Sink sink_;
  bool colour_;
};

}  // namespace halvora::sql
