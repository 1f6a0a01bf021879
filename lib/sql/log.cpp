/*
 * Formats log entries as text and hands each one to a sink in a single call. An entry passes a
 * level check first, then is put together with optional ANSI colours, and write() adds the leading
 * line break and the timestamp. Statements go through trace(), which picks a note for failed or
 * slow ones; the layer's own messages go through message(). The level checks compare enum values,
 * so they rely on LogLevel running from silent to info.
 */
#include "lib/sql/log.h"

#include <fmt/format.h>

#include <cstdio>

#include "lib/core/text.h"
#include "lib/core/time.h"

namespace halvora::sql {
namespace {

// Terminal colour sequences; paint() closes each coloured piece with the reset so that no colour
// runs into the text after it.
constexpr std::string_view kReset = "\x1b[0m";
constexpr std::string_view kGreen = "\x1b[32m";
constexpr std::string_view kRed = "\x1b[31m";
constexpr std::string_view kRedBold = "\x1b[31;1m";
constexpr std::string_view kYellow = "\x1b[33m";
constexpr std::string_view kBlueBold = "\x1b[34;1m";
constexpr std::string_view kMagenta = "\x1b[35m";

void write_stdout(std::string_view entry) {
  // Written by length, because a string_view need not end in a NUL. The flush makes the entry
  // visible at once even when stdout is a pipe or a file.
  std::fwrite(entry.data(), 1, entry.size(), stdout);
  std::fflush(stdout);
}

// Appends `text`, in `colour` when colours are on.
void paint(std::string& entry, bool on, std::string_view colour, std::string_view text) {
  if (on) entry.append(colour);
  entry.append(text);
  if (on) entry.append(kReset);
}

std::string where(const std::source_location& loc) {
  return fmt::format("{}:{}", loc.file_name(), loc.line());
}

}  // namespace

// An empty sink is replaced here, so write() can call sink_ unchecked; calling an empty
// std::function would throw.
Logger::Logger(LogLevel level, Sink sink, bool colour)
    : level_(level), sink_(sink ? std::move(sink) : Sink(write_stdout)), colour_(colour) {}

void Logger::write(std::string_view entry) const {
  std::string out = "\r\n";
  out.append(core::log_timestamp(core::now())).append(" ").append(entry).append("\n");
  sink_(out);
}

// Repeats the level decisions of trace(), so a caller can ask before it builds the SQL text. The
// two must be changed together.
bool Logger::traces(bool failed, std::chrono::nanoseconds elapsed) const {
  if (failed) return level_ >= LogLevel::kError;
  if (elapsed > kSlowThreshold) return level_ >= LogLevel::kWarn;
  return level_ >= LogLevel::kInfo;
}

void Logger::trace(const std::source_location& loc, std::chrono::nanoseconds elapsed,
                   std::optional<std::int64_t> rows, std::string_view sql,
                   std::string_view error) const {
  if (level_ == LogLevel::kSilent) return;
  const bool failed = !error.empty();
  const bool slow = elapsed > kSlowThreshold;
  std::string note;
  std::string_view note_colour;
  // Failure is tested before slowness: a statement that is both gets the error as its note, and
  // its time shows only in the brackets.
  if (failed) {
    if (level_ < LogLevel::kError) return;
    note = core::escape_controls(error);  // driver texts may quote what was sent
    note_colour = kRedBold;
  } else if (slow) {
    if (level_ < LogLevel::kWarn) return;
    note = fmt::format("SLOW SQL >= {}ms", kSlowThreshold.count());
    note_colour = kRed;
  } else if (level_ < LogLevel::kInfo) {
    return;
  }
  // Nanoseconds divided by a million, to three decimals: 1234567ns prints as 1.235ms.
  const std::string ms = fmt::format("[{:.3f}ms]", elapsed.count() / 1e6);
  const std::string count = rows ? fmt::format("[rows:{}]", *rows) : std::string("[rows:-]");
  std::string entry;
  paint(entry, colour_, kGreen, where(loc));
  if (!note.empty()) {
    entry.append(" ");
    paint(entry, colour_, note_colour, note);
  }
  entry.append("\n");
  paint(entry, colour_, kYellow, ms);
  entry.append(" ");
  paint(entry, colour_, kBlueBold, count);
  entry.append(" ").append(sql);
  write(entry);
}

void Logger::message(const std::source_location& loc, std::string_view tag, std::string_view colour,
                     std::string_view text) const {
  std::string entry;
  paint(entry, colour_, kGreen, where(loc));
  entry.append("\n");
  // The space after the tag is painted with it, so the reset code comes right before the text.
  paint(entry, colour_, colour, std::string(tag) + " ");
  entry.append(text);
  write(entry);
}

void Logger::error(const std::source_location& loc, std::string_view text) const {
  if (level_ >= LogLevel::kError) message(loc, "[error]", kRedBold, text);
}

void Logger::warn(const std::source_location& loc, std::string_view text) const {
  if (level_ >= LogLevel::kWarn) message(loc, "[warn]", kMagenta, text);
}

void Logger::info(const std::source_location& loc, std::string_view text) const {
  if (level_ >= LogLevel::kInfo) message(loc, "[info]", kGreen, text);
}

}  // namespace halvora::sql
