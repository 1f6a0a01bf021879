/*
 * Pins the exact text that the statement helpers produce, mostly by comparing whole strings. The
 * log tests render the same values once for each dialect, because the quote character, and with it
 * the character that is doubled, differs between them. Instants are built from a fixed count of
 * seconds, so the expected dates do not depend on the clock or the local zone.
 */
#include "lib/sql/statement.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace halvora::sql {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;

// The "?" inside a string literal and the one inside a quoted identifier must neither be replaced
// nor use up a number: the placeholder after them is $2, not $4.
TEST(Placeholders, NumbersOnlyThoseOutsideQuotes) {
  EXPECT_EQ(numbered_placeholders("SELECT * FROM t WHERE a = ? AND b = '?' AND \"c?\" = ?"),
            "SELECT * FROM t WHERE a = $1 AND b = '?' AND \"c?\" = $2");
  // With no placeholder the callback never runs, and the whole text comes from the final append.
  EXPECT_EQ(numbered_placeholders("SELECT 1"), "SELECT 1");
}

TEST(RenderForLog, WritesValuesTheWayEachBackendQuotes) {
  // The nanoseconds go beyond what the log shows, so the expected ".123" also proves that the
  // fraction is cut to three digits.
  const core::Instant at = core::Instant{} + seconds(1797735117) + 123456789ns;
  // One value for each type a Value can hold, with both booleans. The last two are the same
  // instant; the offset of 3600 seconds makes the second one read 03:51:57 instead of 02:51:57,
  // and the log shows no offset for either.
  const Params params = {
      Value("O'Brien \"x\""),  Value(true),         Value(false),         Value(Null{}),
      Value(std::int64_t{42}), Value(utc_time(at)), Value(Time{at, 3600})};
  const std::string sql = "INSERT INTO t VALUES (?,?,?,?,?,?,?)";
  // The double quotes around x are doubled here and the apostrophe is left alone; the PostgreSQL
  // form below does the reverse.
  EXPECT_EQ(
      render_for_log(Dialect::kSqlite, sql, params),
      R"(INSERT INTO t VALUES ("O'Brien ""x""",true,false,NULL,42,"2026-12-20 02:51:57.123","2026-12-20 03:51:57.123"))");
  EXPECT_EQ(
      render_for_log(Dialect::kPostgres, sql, params),
      R"(INSERT INTO t VALUES ('O''Brien "x"',true,false,NULL,42,'2026-12-20 02:51:57.123','2026-12-20 03:51:57.123'))");
  // Taking the odd nanoseconds off gives a whole second, and 500 ms on top must read ".5", not
  // ".500".
  EXPECT_EQ(render_for_log(Dialect::kSqlite, "x = ?", {Value(utc_time(at - 123456789ns + 500ms))}),
            R"(x = "2026-12-20 02:51:57.5")");
  // On a whole second the dot goes as well.
  EXPECT_EQ(render_for_log(Dialect::kSqlite, "x = ?", {Value(utc_time(at - 123456789ns))}),
            R"(x = "2026-12-20 02:51:57")");
}

TEST(RenderForLog, ControlCharactersAreEscapedAndSecretsMasked) {
  // Holds the 32 characters below 0x20, the zero byte included, which is why it is built by
  // push_back and not from a C string. DEL is added by hand because it lies outside that range.
  std::string every_control;
  for (int c = 0; c < 0x20; ++c) every_control.push_back(static_cast<char>(c));
  every_control.push_back('\x7f');
  std::string want_controls;
  // Two lower-case hex digits with a leading zero, so a line feed is expected as \x0a.
  for (int c = 0; c < 0x20; ++c) want_controls += fmt::format("\\x{:02x}", c);
  want_controls += "\\x7f";
  // Each row has one wanted text for each backend. The row with CR and LF shows that a value
  // cannot start a new line in the log. The row after it shows what must stay untouched: UTF-8
  // bytes above 0x7f and a backslash that is already in the text. An empty secret is masked like a
  // full one.
  const struct {
    Value value;
    std::string sqlite, postgres;
  } cases[] = {
      {Value(every_control), "\"" + want_controls + "\"", "'" + want_controls + "'"},
      {Value("a@x\r\n2026/12/20 10:00:00 forged"), R"("a@x\x0d\x0a2026/12/20 10:00:00 forged")",
       R"('a@x\x0d\x0a2026/12/20 10:00:00 forged')"},
      // printable text, UTF-8 and quotes as before
      {Value("Jos\xc3\xa9 O'B \"q\" \\n"), "\"Jos\xc3\xa9 O'B \"\"q\"\" \\n\"",
       "'Jos\xc3\xa9 O''B \"q\" \\n'"},
      {Value::secret("$2a$10$abcdefghijklmnopqrstuv"), "[REDACTED]", "[REDACTED]"},
      {Value::secret(""), "[REDACTED]", "[REDACTED]"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(render_for_log(Dialect::kSqlite, "x = ?", {c.value}), "x = " + c.sqlite);
    EXPECT_EQ(render_for_log(Dialect::kPostgres, "x = ?", {c.value}), "x = " + c.postgres);
  }
}

// Covers upper and lower case and leading blanks. CREATE TABLE changes the schema but has no row
// count to report, so it belongs with the false cases.
TEST(RowChanging, RecognisesWritingStatements) {
  EXPECT_TRUE(is_row_changing("INSERT INTO t VALUES (1)"));
  EXPECT_TRUE(is_row_changing("  update t set a = 1"));
  EXPECT_TRUE(is_row_changing("DELETE FROM t"));
  EXPECT_FALSE(is_row_changing("CREATE TABLE t (a text)"));
  EXPECT_FALSE(is_row_changing("SELECT 1"));
}

}  // namespace
}  // namespace halvora::sql
