/*
 * Feeds a Logger fixed locations, times and errors and checks the text that reaches its sink.
 * Capture collects the entries in one string, and mask() replaces the parts that vary between runs
 * and machines so that whole entries can be compared. Colours are on for the exact comparison and
 * off where a test searches for plain pieces.
 */
#include "lib/sql/log.h"

#include <gtest/gtest.h>

#include <regex>

namespace halvora::sql {
namespace {

using namespace std::chrono_literals;

// Masks the local date and time and the file path so that the rest can be compared whole.
std::string mask(std::string entry) {
  entry = std::regex_replace(entry, std::regex(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d)"),
                             "YYYY/MM/DD hh:mm:ss");
  // The class excludes whitespace, so a match cannot start in the masked date and run on into the
  // path. It also excludes the escape character, so the colour codes around the path survive.
  return std::regex_replace(entry, std::regex(R"(/[^\s\x1b]*log_test\.cpp:\d+)"), "FILE:LINE");
}

// The sink keeps a pointer to this object, so a Capture must stay in place and outlive the Logger
// that uses it. The tests declare it first for that reason.
struct Capture {
  std::string out;
  Logger::Sink sink() {
    return [this](std::string_view s) { out.append(s); };
  }
};

TEST(SqlLog, GoldenEntries) {
  Capture c;
  Logger log(LogLevel::kInfo, c.sink());
  // Taken once and passed to each call, so the entries share one location.
  const auto here = std::source_location::current();
  log.trace(here, 1234567ns, 1, R"(SELECT * FROM "users" WHERE id = "x")", "");
  // Half a millisecond and no error but "record not found": any error text, this one included,
  // gives the entry a red bold note.
  log.trace(here, 500us, 0, "SELECT 1", "record not found");
  // 250ms is above the 200ms threshold, and the absent row count prints as a dash.
  log.trace(here, 250ms, std::nullopt, "UPDATE t SET a = 1", "");
  log.trace(here, 2ms, std::nullopt, "INSERT INTO t VALUES (1)", "UNIQUE constraint failed: t.a");
  log.error(here, "failed to initialize database, got error unable to open database file");
  EXPECT_EQ(mask(c.out),
            "\r\nYYYY/MM/DD hh:mm:ss \x1b[32mFILE:LINE\x1b[0m\n"
            "\x1b[33m[1.235ms]\x1b[0m \x1b[34;1m[rows:1]\x1b[0m SELECT * FROM \"users\" WHERE id = "
            "\"x\"\n"
            "\r\nYYYY/MM/DD hh:mm:ss \x1b[32mFILE:LINE\x1b[0m \x1b[31;1mrecord not found\x1b[0m\n"
            "\x1b[33m[0.500ms]\x1b[0m \x1b[34;1m[rows:0]\x1b[0m SELECT 1\n"
            "\r\nYYYY/MM/DD hh:mm:ss \x1b[32mFILE:LINE\x1b[0m \x1b[31mSLOW SQL >= 200ms\x1b[0m\n"
            "\x1b[33m[250.000ms]\x1b[0m \x1b[34;1m[rows:-]\x1b[0m UPDATE t SET a = 1\n"
            "\r\nYYYY/MM/DD hh:mm:ss \x1b[32mFILE:LINE\x1b[0m \x1b[31;1mUNIQUE constraint failed: "
            "t.a\x1b[0m\n"
            "\x1b[33m[2.000ms]\x1b[0m \x1b[34;1m[rows:-]\x1b[0m INSERT INTO t VALUES (1)\n"
            "\r\nYYYY/MM/DD hh:mm:ss \x1b[32mFILE:LINE\x1b[0m\n"
            "\x1b[31;1m[error] \x1b[0mfailed to initialize database, got error unable to open "
            "database file\n");
}

TEST(SqlLog, LocationIsTheCallersFileAndLine) {
  Capture c;
  Logger log(LogLevel::kInfo, c.sink(), /*colour=*/false);
  const auto here = std::source_location::current();
  log.trace(here, 1ms, 1, "SELECT 1", "");
  // Without colours or a note, the line number is followed directly by the line break, which the
  // search text includes.
  EXPECT_NE(c.out.find(std::string(here.file_name()) + ":" + std::to_string(here.line()) + "\n"),
            std::string::npos)
      << c.out;
}

TEST(SqlLog, WarningLevelKeepsOnlyFailuresAndSlowStatements) {
  Capture c;
  Logger log(LogLevel::kWarn, c.sink(), /*colour=*/false);
  const auto here = std::source_location::current();
  log.trace(here, 1ms, 1, "SELECT fast", "");
  // The comparison is strict, so exactly 200ms is not slow and 201ms is.
  log.trace(here, 200ms, 1, "SELECT exactly_threshold", "");
  log.trace(here, 201ms, 1, "SELECT slow", "");
  log.trace(here, 1ms, 0, "SELECT missing", "record not found");
  log.info(here, "hello");
  log.warn(here, "careful");
  const std::string out = c.out;
  EXPECT_EQ(out.find("fast"), std::string::npos);
  EXPECT_EQ(out.find("exactly_threshold"), std::string::npos);
  EXPECT_EQ(out.find("hello"), std::string::npos);
  // The search text spans the line break, which ties the note to this very statement and not just
  // to some entry in the log.
  EXPECT_NE(out.find("SLOW SQL >= 200ms\n[201.000ms] [rows:1] SELECT slow"), std::string::npos);
  EXPECT_NE(out.find("record not found\n[1.000ms] [rows:0] SELECT missing"), std::string::npos);
  EXPECT_NE(out.find("\n[warn] careful"), std::string::npos);
}

}  // namespace
}  // namespace halvora::sql
