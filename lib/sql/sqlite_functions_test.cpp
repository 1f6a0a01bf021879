// The driver's lower() and like() against SQLite's built-ins: every case runs on a connection
// with the built-ins and on one with ours, and both must give the same values or the same error.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdint>
#include <random>
#include <string>
#include <variant>
#include <vector>

#include "lib/sql/like_pattern_internal.h"
#include "lib/sql/sqlite_functions_internal.h"

namespace halvora::sql {
namespace {

using namespace std::string_literals;

// Compares two implementations by turning every answer into a string. Test arguments are Arg
// variants, in which Blob only tells BLOB bytes from a text held in the same std::string;
// bind_arg() hands them to SQLite, and rows_of() writes each result with its type, exact bytes and
// any error message, so comparing strings compares all of these. No SQL test states an expected
// value: the built-in connection's answer is the expectation. The cases come from a hand-picked
// table, rows of a real table, exhaustive small loops and a random generator. The last test leaves
// SQLite out and checks detail::LikePattern against known answers.
struct Blob {
  std::string bytes;
};
using Arg = std::variant<std::monostate, std::int64_t, double, std::string, Blob>;
// In LikeCase::escape this means a third argument bound as NULL, whereas an empty optional means
// that there is no third argument.
const Arg kNull = std::monostate{};

// Keeps NUL bytes and invalid UTF-8 readable in results and failure messages. Going through
// unsigned char gives each byte exactly two digits whether or not char is signed: "\xc3\xa9"
// becomes "c3a9".
std::string hex(std::string_view bytes) {
  std::string out;
  for (unsigned char c : bytes) out += fmt::format("{:02x}", c);
  return out;
}

// Leaves every byte outside 'a'..'z' as it is, so "aB!" becomes "AB!" and multi-byte characters
// would survive unchanged.
std::string upper_ascii(std::string s) {
  for (char& c : s) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - ('a' - 'A'));
  }
  return s;
}

// Labels a case in failure messages. The prefixes tell apart values that look alike: the integer 5
// prints as "5", the text "5" as "text:35" and the BLOB as "blob:35". Seventeen significant digits
// are enough to distinguish any two doubles.
std::string describe(const Arg& a) {
  struct {
    std::string operator()(std::monostate) const { return "NULL"; }
    std::string operator()(std::int64_t i) const { return fmt::format("{}", i); }
    std::string operator()(double d) const { return fmt::format("{:.17g}", d); }
    std::string operator()(const std::string& s) const { return "text:" + hex(s); }
    std::string operator()(const Blob& b) const { return "blob:" + hex(b.bytes); }
  } v;
  return std::visit(v, a);
}

// Picks the sqlite3_bind_* call from the variant's alternative, so the value reaches SQL with
// exactly that storage class. `i` is SQLite's parameter index, which starts at 1.
void bind_arg(sqlite3_stmt* stmt, int i, const Arg& a) {
  struct {
    sqlite3_stmt* stmt;
    int i;
    void operator()(std::monostate) const { sqlite3_bind_null(stmt, i); }
    void operator()(std::int64_t v) const { sqlite3_bind_int64(stmt, i, v); }
    void operator()(double v) const { sqlite3_bind_double(stmt, i, v); }
    void operator()(const std::string& s) const {
      // The explicit length carries bytes after a NUL into SQLite, which the NUL cases depend on.
      // SQLITE_TRANSIENT makes SQLite take its own copy, so the argument may be gone before the
      // statement is stepped.
      sqlite3_bind_text64(stmt, i, s.data(), s.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
    }
    void operator()(const Blob& b) const {
      // data() of an empty string is not null, so Blob{""} is bound as a zero-length BLOB; a null
      // pointer here would bind NULL instead.
      sqlite3_bind_blob64(stmt, i, b.bytes.data(), b.bytes.size(), SQLITE_TRANSIENT);
    }
  } v{stmt, i};
  std::visit(v, a);
}

// Every row of a statement, each column as its type and exact value, or the error.
std::string rows_of(sqlite3* db, sqlite3_stmt* stmt) {
  std::string out;
  // Bounds the loop, so that a statement that never finishes ends in a "too many rows" result
  // instead of hanging the test.
  for (int guard = 0; guard < 100000; ++guard) {
    const int rc = sqlite3_step(stmt);
    if (rc == SQLITE_DONE) return out;
    // The rows read so far stay in front of the message, so both connections must fail at the same
    // row and with the same words.
    if (rc != SQLITE_ROW) return out + "error: " + sqlite3_errmsg(db);
    for (int c = 0; c < sqlite3_column_count(stmt); ++c) {
      switch (sqlite3_column_type(stmt, c)) {
        case SQLITE_NULL:
          out += "null";
          break;
        case SQLITE_INTEGER:
          out += fmt::format("int {}", sqlite3_column_int64(stmt, c));
          break;
        case SQLITE_FLOAT:
          out += fmt::format("real {:.17g}", sqlite3_column_double(stmt, c));
          break;
        default: {
          const bool is_text = sqlite3_column_type(stmt, c) == SQLITE_TEXT;
          // The pointer is fetched before the length, the order SQLite advises, since fetching a
          // value may convert it and change its size. Reading a text through the blob accessor
          // gives its stored bytes without a conversion.
          const auto* p = static_cast<const char*>(sqlite3_column_blob(stmt, c));
          const auto n = static_cast<std::size_t>(sqlite3_column_bytes(stmt, c));
          // SQLite returns a null pointer for a zero-length BLOB, hence the fallback to "". The
          // type word stays in front, so an empty text and an empty BLOB still differ.
          out += (is_text ? "text " : "blob ") + hex(std::string_view(p == nullptr ? "" : p, n));
        }
      }
      out += ",";
    }
    // Ends every row, even one of NULLs: lower('A') reads "text 61,;" in full. An empty result is
    // thus the only successful one without a semicolon, which the table test relies on.
    out += ";";
  }
  return out + "too many rows";
}

// Owns one private in-memory database. Copying is deleted because two objects would close the same
// handle.
class Connection {
 public:
  explicit Connection(bool ours) {
    // EXPECT rather than ASSERT, since GoogleTest's fatal assertions return from the function and
    // cannot be used in a constructor.
    EXPECT_EQ(
        sqlite3_open_v2(":memory:", &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr),
        SQLITE_OK);
    if (ours) {
      EXPECT_EQ(register_text_functions(db_), SQLITE_OK);
    }
  }
  // sqlite3_close_v2 accepts a connection that still has open statements and finishes the close
  // when the last one is finalized; sqlite3_close would refuse with SQLITE_BUSY.
  ~Connection() { sqlite3_close_v2(db_); }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  sqlite3* db() const { return db_; }

  // Runs one statement from prepare to finalize. A failure to prepare is returned as text like any
  // other result, so it takes part in the comparison too.
  std::string run(const std::string& sql, const std::vector<Arg>& args = {}) const {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
      // `stmt` is null after a failed prepare, and finalizing null does nothing.
      sqlite3_finalize(stmt);
      return std::string("prepare error: ") + sqlite3_errmsg(db_);
    }
    for (std::size_t i = 0; i < args.size(); ++i) bind_arg(stmt, static_cast<int>(i + 1), args[i]);
    // The result is copied into `out` before the finalize, which frees the column buffers that
    // rows_of() reads.
    std::string out = rows_of(db_, stmt);
    sqlite3_finalize(stmt);
    return out;
  }

 private:
  sqlite3* db_ = nullptr;
};

// GoogleTest builds a new fixture object for each test, so tables created and limits lowered in
// one test cannot reach another. Both connections must get the same setup, or their answers differ
// for reasons unrelated to the functions.
class TextFunctions : public ::testing::Test {
 protected:
  // The same statement on both connections; both must answer alike.
  void same(const std::string& sql, const std::vector<Arg>& args, const std::string& what) {
    const std::string want = builtin_.run(sql, args);
    // A mismatch does not stop the test, so one run reports every case that differs.
    EXPECT_EQ(ours_.run(sql, args), want) << what << "\n  " << sql;
  }
  static std::string args_text(const std::vector<Arg>& args) {
    std::string out;
    for (const Arg& a : args) out += describe(a) + " ";
    return out;
  }

  Connection builtin_{false};
  Connection ours_{true};
};

// The fields stand in the order of like()'s arguments, pattern first, which is the reverse of how
// `text LIKE pattern` reads.
struct LikeCase {
  Arg pattern, text;
  std::optional<Arg> escape;
};

// What SQLite's LIKE really does at its edges, each case through like(), the LIKE operator and
// a prepared statement's second run.
const std::vector<LikeCase>& hand_picked() {
  // The s suffix matters: it keeps the bytes after an embedded "\0", where a plain literal would
  // be cut at the NUL. Literals are split after some hex escapes because such an escape takes in
  // every hex digit that follows: "\xa9" directly followed by "c" would be read as one escape,
  // "\xa9c". To add a case, write only its inputs; the built-in supplies the answer.
  static const std::vector<LikeCase> cases = {
      // literal search, letter case
      {"%ab%"s, "xxABxx"s, {}},
      {"%ab%"s, "ba"s, {}},
      {"%AB%"s, "xaby"s, {}},
      {"abc"s, "ABC"s, {}},
      {"abc"s, "abcd"s, {}},
      {"%b"s, "ab"s, {}},
      {"%b"s, "abc"s, {}},
      {"a%"s, "abc"s, {}},
      {"a%c"s, "abbbc"s, {}},
      {"a%c"s, "abcb"s, {}},
      {"%a%b%c%"s, "xaxbxcx"s, {}},
      {"%a%b%c%"s, "cba"s, {}},
      {"%aa%aa"s, "aaa"s, {}},
      {"%aa%aa"s, "aaaa"s, {}},
      {"%@example.org"s, "jo.smith.12@example.org"s, {}},
      // no folding beyond ASCII
      {"\xc3\xa9"s, "\xc3\x89"s, {}},
      {"%\xc3\x89%"s, "x\xc3\xa9x"s, {}},
      {"%\xc3\xa9%"s, "x\xc3\xa9x"s, {}},
      // '_' is one character, whatever its length in bytes
      {"a_c"s, "abc"s, {}},
      {"a_c"s,
       "a\xc3\xa9"
       "c"s,
       {}},
      {"a__c"s,
       "a\xc3\xa9"
       "c"s,
       {}},
      {"_"s, "\xe2\x82\xac"s, {}},
      {"_"s, "\xf0\x9f\x98\x80"s, {}},
      {"__"s, "\xc3\xa9"s, {}},
      {"%_"s, ""s, {}},
      {"_%"s, "x"s, {}},
      {"%_%_%"s, "x"s, {}},
      {"%_%_%"s, "xy"s, {}},
      {"%__"s, "\xc3\xa9\xc3\xa9"s, {}},
      {"%_b"s,
       "\xc3\xa9"
       "b"s,
       {}},
      // '%' runs and empty texts
      {"%"s, ""s, {}},
      {"%%%"s, ""s, {}},
      {""s, ""s, {}},
      {""s, "a"s, {}},
      {"_"s, ""s, {}},
      {"a"s, ""s, {}},
      // escapes
      {"a!%b"s, "a%b"s, "!"s},
      {"a!%b"s, "axb"s, "!"s},
      {"a!_b"s, "a_b"s, "!"s},
      {"a!_b"s, "axb"s, "!"s},
      {"a!!b"s, "a!b"s, "!"s},
      {"a!b"s, "ab"s, "!"s},
      {"abc!"s, "abc"s, "!"s},
      {"abc!"s, "abc!"s, "!"s},
      {"%!"s, "x!"s, "!"s},
      {"%a!"s, "a"s, "!"s},
      {"%!%%"s, "50%"s, "!"s},
      {"%!%%"s, "50"s, "!"s},
      {"!A"s, "a"s, "!"s},
      {"a%"s, "a%"s, "%"s},
      {"a%%"s, "a%"s, "%"s},
      {"a%%"s, "ab"s, "%"s},
      {"%"s, "x"s, "%"s},
      {"a_"s, "ab"s, "_"s},
      {"a__"s, "a_"s, "_"s},
      {"%__%"s, "x_y"s, "_"s},
      {"%__%"s, "xy"s, "_"s},
      {"a\xc3\xa9%b"s, "a%b"s, "\xc3\xa9"s},
      {"a\xc3\xa9%b"s, "axb"s, "\xc3\xa9"s},
      {"a%b"s, "axb"s, "\xc3\xa9"s},
      {"ab"s, "ab"s, "x\x00y"s},
      // the escape must be one character
      {"a"s, "a"s, ""s},
      {"a"s, "a"s, "ab"s},
      {"a"s, "a"s, "\xc3\xa9\xc3\xa9"s},
      {"a"s, "a"s, kNull},
      {kNull, "a"s, "ab"s},
      {"a"s, kNull, ""s},
      {"a"s, "a"s, Blob{"!"}},
      {"a"s, "a"s, Blob{""}},
      {"a"s, "a"s, std::int64_t{5}},
      {"5!5"s, "55"s, std::int64_t{5}},
      {"a"s, "a"s, 1.5},
      // NULL
      {kNull, "a"s, {}},
      {"a"s, kNull, {}},
      {kNull, kNull, {}},
      {kNull, kNull, "!"s},
      // numbers in SQLite's text form
      {std::int64_t{1}, std::int64_t{1}, {}},
      {"1%"s, std::int64_t{123}, {}},
      {std::int64_t{12}, "12"s, {}},
      {std::int64_t{-5}, "-5"s, {}},
      {1.5, "1.5"s, {}},
      {"%.5"s, 2.5, {}},
      {1e300, "1.0e+300"s, {}},
      {"_"s, std::int64_t{7}, {}},
      {"%0"s, 100.0, {}},
      {std::int64_t{5}, std::int64_t{5}, std::int64_t{5}},
      // BLOBs
      {Blob{"a"}, "a"s, {}},
      {"a"s, Blob{"a"}, {}},
      {Blob{""}, Blob{""}, {}},
      {"%"s, Blob{"x"}, {}},
      {Blob{"a"}, kNull, {}},
      {Blob{"a"}, "a"s, "ab"s},
      {kNull, Blob{"a"}, {}},
      // invalid UTF-8: characters compare by the value SQLite reads
      {"\xc2\x80"s, "\x80"s, {}},
      {"\xe0\x82\x80"s, "\xc2\x80"s, {}},
      {"%\xe0\x82\x80"s, "\x80"s, {}},
      {"\x80"s, "\xc2\x80"s, {}},
      {"\xc0\x80"s, "\xef\xbf\xbd"s, {}},
      {"\xc0\x80"s, "\xed\xa0\x80"s, {}},
      {"\xef\xbf\xbd"s, "\xef\xbf\xbf"s, {}},
      {"\xef\xbf\xbd"s, "\xef\xbf\xbe"s, {}},
      {"\xc2\x80\x80"s, "\xe2\x80\x80"s, {}},
      {"_"s, "\xc3\xa9\xa9"s, {}},
      {"__"s, "\x80\x80"s, {}},
      {"_"s, "\x80\x80"s, {}},
      {"_"s, "\xff"s, {}},
      {"\xff"s, "\xfe"s, {}},
      {"_"s, "\xf4\x90\x80\x80"s, {}},
      {"%\x80%"s,
       "a\xc2\x80"
       "b"s,
       {}},
      {"%\xc3%"s, "\xc3\xa9"s, {}},
      {"%\xa9%"s, "\xc3\xa9"s, {}},
      {"%\xc3\xa9"s, "x\xc3\xa9\xa9"s, {}},
      {"a\xc3"s, "a\xc3"s, {}},
      {"\xc3\xa9_"s, "\xc3\xa9\x80"s, {}},
      {"%a"s,
       "\xc3"
       "a"s,
       {}},
      {"%A"s, "\xc3\xa1"s, {}},
      {"%\xc1\x81%"s, "x\xef\xbf\xbdx"s, {}},
      {"%ab%"s,
       "\xc3"
       "ab"s,
       {}},
      {"%ab%"s,
       "a\xcc"
       "b"s,
       {}},
      {"a!\xc0\x80"s, "a\xef\xbf\xbd"s, "!"s},
      {"\xef\xbf\xbd%"s, "%"s, "\xc0\x80"s},
      {"a\xc0\x80_"s, "a_"s, "\xef\xbf\xbd"s},
      {"a\x80%"s, "a%"s, "\xc2\x80"s},
      // a NUL byte ends a text
      {"a"s, "a\0b"s, {}},
      {"a\0b"s, "a"s, {}},
      {"%b%"s, "a\0b"s, {}},
      {"a\0"s, "a"s, {}},
      {"%\0"s, "xyz"s, {}},
      {"\0"s, ""s, {}},
      {"\0"s, "\0"s, {}},
      {"_"s, "\0"s, {}},
      {"a!\0b"s, "a"s, "!"s},
      {"%"s, "\0abc"s, {}},
  };
  return cases;
}

// Gives two or three arguments in the order ?1 pattern, ?2 text, ?3 escape. The statement must
// have as many parameters as the result has entries.
std::vector<Arg> like_args(const LikeCase& c) {
  std::vector<Arg> args{c.pattern, c.text};
  if (c.escape) args.push_back(*c.escape);
  return args;
}

TEST_F(TextFunctions, LikeGivesTheBuiltinsAnswerOnHandPickedCases) {
  for (const LikeCase& c : hand_picked()) {
    const std::vector<Arg> args = like_args(c);
    const std::string what = args_text(args);
    if (c.escape) {
      same("SELECT like(?1, ?2, ?3)", args, what);
      // SQLite evaluates `X LIKE Y ESCAPE Z` as like(Y, X, Z), so swapping the operands here sends
      // the same arguments in the same places as the direct call above.
      same("SELECT ?2 LIKE ?1 ESCAPE ?3", args, what);
    } else {
      same("SELECT like(?1, ?2)", args, what);
      same("SELECT ?2 LIKE ?1", args, what);
    }
  }
}

// One prepared statement, bound again and again: a pattern kept for one binding must never
// answer for the next.
TEST_F(TextFunctions, APatternKeptForOneBindingNeverAnswersForTheNext) {
  // The two-row subquery makes every run return the expression twice, so the answer must also hold
  // from one row to the next within a binding.
  for (const char* sql : {"SELECT like(?1, ?2, ?3) FROM (SELECT 1 UNION ALL SELECT 2)",
                          "SELECT like(?1, ?2) FROM (SELECT 1 UNION ALL SELECT 2)"}) {
    const int want_args = std::string_view(sql).find("?3") == std::string_view::npos ? 2 : 3;
    sqlite3_stmt* a = nullptr;
    sqlite3_stmt* b = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(builtin_.db(), sql, -1, &a, nullptr), SQLITE_OK);
    ASSERT_EQ(sqlite3_prepare_v2(ours_.db(), sql, -1, &b, nullptr), SQLITE_OK);
    for (const LikeCase& c : hand_picked()) {
      std::vector<Arg> args = like_args(c);
      // Fits every case to both statements instead of skipping some. A case without an escape
      // gains '!', so "abc" against "ABC" runs as like('abc', 'ABC', '!'); a case with one loses
      // it in the two-argument statement.
      if (static_cast<int>(args.size()) != want_args) args.resize(want_args, "!"s);
      for (sqlite3_stmt* s : {a, b}) {
        // The reset must come first, because SQLite refuses to bind to a statement that has been
        // stepped and not reset. It keeps the old bindings, but the loop below overwrites every
        // parameter.
        sqlite3_reset(s);
        for (std::size_t i = 0; i < args.size(); ++i) bind_arg(s, static_cast<int>(i + 1), args[i]);
      }
      const std::string want = rows_of(builtin_.db(), a);
      EXPECT_EQ(rows_of(ours_.db(), b), want) << args_text(args) << "\n  " << sql;
    }
    sqlite3_finalize(a);
    sqlite3_finalize(b);
  }
}

// Values read from a table (not ended by a NUL in SQLite's buffer), the pattern constant over
// the rows or changing with every row, and lower() feeding like() as in the user search.
TEST_F(TextFunctions, ColumnValuesAndPatternsFromRows) {
  // The columns have no declared type, so SQLite converts nothing on insert: 12 and 123 stay
  // integers, 12.5 a real and x'61' a BLOB. The cast of x'610062' stores a text with a NUL in its
  // middle.
  const std::string setup =
      "CREATE TABLE t (p, s);"
      "INSERT INTO t VALUES ('%ab%', 'Abel Baker'), ('%AB%', 'xxabxx'), ('a_c', 'a\xc3\xa9"
      "c'),"
      "(NULL, 'x'), ('%', NULL), (x'61', 'a'), ('a', x'61'), (12, 123), ('1%', 12.5),"
      "('%!%%', '50%'), ('\xc3\xa9%', '\xc3\xa9t\xc3\xa9'), ('', ''), (CAST(x'610062' AS TEXT), "
      "'a'),"
      "('%b', CAST(x'610062' AS TEXT)), ('ABC', 'abc'), ('%\x80', 'x\xc2\x80');"
      "CREATE TABLE e (esc, s);"
      "INSERT INTO e VALUES ('!', '1%a_'), ('%', '1%ab'), ('_', '1%a_'), ('a', '1%ab'),"
      "('!', '1%ab'), ('_', '1%ax');";
  for (const Connection* c : {&builtin_, &ours_}) {
    ASSERT_EQ(sqlite3_exec(c->db(), setup.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
  }
  // In table `e` the escape decides what the same pattern means. With '!', '%!%a_' is anything, a
  // literal '%', an 'a' and one character, so '1%ab' matches. With '%', it is the literal "!a" and
  // one character, so '1%ab' does not match.
  const struct {
    std::string sql;
    std::vector<Arg> args;
  } queries[] = {
      {"SELECT s LIKE p, p LIKE s, s LIKE p ESCAPE '!', typeof(s), s FROM t", {}},
      {"SELECT lower(s), lower(p), typeof(lower(s)) FROM t", {}},
      {"SELECT count(*) FROM t WHERE lower(s) LIKE ? ESCAPE '!' OR lower(p) LIKE ? ESCAPE '!'",
       {"%ab%"s, "%ab%"s}},
      {"SELECT rowid FROM t WHERE lower(s) LIKE ?1 ESCAPE '!' OR lower(p) LIKE ?1 ESCAPE '!'",
       {"%!%%"s}},
      {"SELECT s LIKE ?1, s LIKE ?1 ESCAPE ?2 FROM t", {"%\xc3\xa9%"s, "\xc3\xa9"s}},
      {"SELECT s LIKE 'a%', 'ABEL BAKER' LIKE s, typeof(s) FROM t", {}},
      // the pattern stays, the escape changes from row to row
      {"SELECT s LIKE '%!%a_' ESCAPE esc, s LIKE ?1 ESCAPE esc FROM e", {"1%%a__"s}},
  };
  for (const auto& q : queries) {
    const std::string want = builtin_.run(q.sql, q.args);
    // Without this check, a misspelt query that fails to prepare, or one that selects no rows,
    // would give equal strings on both sides and pass.
    EXPECT_NE(want.find(';'), std::string::npos) << "no rows: " << want;
    EXPECT_EQ(ours_.run(q.sql, q.args), want) << args_text(q.args) << "\n  " << q.sql;
  }
}

TEST_F(TextFunctions, PatternLengthLimitAndTheOrderOfTheChecks) {
  for (const Connection* c : {&builtin_, &ours_}) {
    // The limit belongs to the connection, so both need it. Ten bytes lets short patterns reach
    // the length check.
    sqlite3_limit(c->db(), SQLITE_LIMIT_LIKE_PATTERN_LENGTH, 10);
  }
  const std::string ten(10, '%');
  const std::string eleven = ten + "%";
  // The length that counts is that of the whole value in text form: "a\0" and ten '%' make twelve
  // bytes although the pattern ends at the NUL, and 12345678901 has eleven digits where 1234567890
  // has ten. Cases with two errors, such as an overlong pattern with the escape "ab", show through
  // the message which check comes first.
  const std::vector<std::vector<Arg>> cases = {
      {ten, "x"s},
      {eleven, "x"s},
      {eleven, kNull},
      {eleven + "\0"s, "x"s},
      {"a\0"s + ten, "a"s},
      {eleven, "x"s, "ab"s},
      {eleven, "x"s, kNull},
      {Blob{eleven}, "x"s},
      {std::int64_t{12345678901}, "12345678901"s},
      {std::int64_t{1234567890}, "1234567890"s},
      {ten, "x"s, "ab"s},
      {kNull, "x"s, "ab"s},
  };
  for (const auto& args : cases) {
    same(args.size() == 3 ? "SELECT like(?1, ?2, ?3)" : "SELECT like(?1, ?2)", args,
         args_text(args));
  }
}

TEST_F(TextFunctions, LowerGivesTheBuiltinsAnswer) {
  // Besides texts, covers each other storage class, since lower() works on a value's text form,
  // and long inputs with a multi-byte character between two long runs.
  const std::vector<Arg> cases = {
      kNull,
      ""s,
      "ABC abc"s,
      "\xc3\x89t\xc3\xa9 \xc3\x80"s,
      "A\0B"s,
      "\xc3"
      "A\xff"s,
      std::int64_t{0},
      std::int64_t{-42},
      1.5,
      -0.0,
      1e300,
      0.1,
      Blob{""},
      Blob{"AB\0C"s},
      Blob{"\xff\xfe"},
      std::string(256, 'Q'),
      std::string(257, 'Q'),
      std::string(5000, 'X') + "\xc3\x89" + std::string(5000, 'y'),
  };
  for (const Arg& a : cases) {
    // length() counts characters up to the first NUL, while the first column compares all bytes,
    // so the two together show both a wrong size and wrong content.
    same("SELECT lower(?1), typeof(lower(?1)), length(lower(?1))", {a}, describe(a));
  }
  // Every length up to three words, each place holding a byte at the edge of 'A'..'Z' (or
  // one of them with the high bit set), among others that do change.
  const std::string edges = "@AZ[`az{\xc1\xda\x80\xff";
  // Setting the high bit turns 'A' (0x41) into 0xc1 and 'Z' (0x5a) into 0xda. Code that folds
  // several bytes at once must leave both alone and must not let one byte's arithmetic spill into
  // its neighbour, which the surrounding 'M's would reveal.
  for (std::size_t len = 1; len <= 24; ++len) {
    for (std::size_t at = 0; at < len; ++at) {
      for (char e : edges) {
        std::string text(len, 'M');
        text[at] = e;
        same("SELECT lower(?1)", {text}, describe(text));
      }
    }
  }
}

// The search of a user list, "%text%", read a word at a time: the needle at every place of
// texts up to 24 bytes long, with a NUL byte before, inside or after it, in either case.
TEST_F(TextFunctions, ContainsAtEveryPlaceAndBeforeOrAfterANul) {
  // The statements below use '!' as escape, so "aB!" gives the pattern "%aB!%", which ends in a
  // literal '%'. It asks for a text ending in "ab%", and none of these texts holds a '%'.
  const std::vector<std::string> needles = {"a", "ab", "aB!", "a.b", "@ex"};
  for (const std::string& needle : needles) {
    const std::string pattern = "%" + needle + "%";
    for (std::size_t len = 0; len <= 24; ++len) {
      for (std::size_t at = 0; at <= len; ++at) {
        // With the needle "ab", len 2 and at 1, the text is "xABx". A NUL at 2 gives "xA", NUL,
        // "Bx", where the text ends before the needle is complete, so there is no match; a NUL at
        // 3 falls just after "AB" and the match stands.
        for (std::size_t nul = 0; nul <= len + 1; ++nul) {
          std::string text(len, 'x');
          // Alternates the needle's letter case with its position, so both cases are tried at odd
          // and even lengths without another loop.
          text.insert(at, at % 2 == 0 ? needle : upper_ascii(needle));
          if (nul <= text.size()) text.insert(nul, 1, '\0');
          const std::string want = builtin_.run("SELECT like(?1, ?2, '!')", {pattern, text});
          const std::string got = ours_.run("SELECT like(?1, ?2, '!')", {pattern, text});
          // Stops at the first mismatch, since one mistake would otherwise be reported for a great
          // many neighbouring texts.
          ASSERT_EQ(got, want) << "pattern " << pattern << " text " << hex(text);
        }
      }
    }
  }
}

// A seeded random walk over a small alphabet that holds every special character.
TEST_F(TextFunctions, LikeGivesTheBuiltinsAnswerOnRandomCases) {
  // Whole characters and lone bytes are mixed on purpose: "\xc3" followed by "\x80" joins into one
  // valid character, while either alone is invalid UTF-8.
  const std::vector<std::string> alphabet = {"%", "_",        "!",        "A",    "a",
                                             "b", "\xc3\xa9", "\xc3\x89", "\x80", "\xc3"};
  // Every escape here is also in the alphabet, so it turns up in patterns, and '%' and '_' lose
  // their wildcard meaning when chosen. The empty entry selects the two-argument statement.
  const std::vector<std::optional<Arg>> escapes = {std::nullopt, "!"s,        "%"s,
                                                   "_"s,         "\xc3\xa9"s, "a"s};
  // A fixed seed makes failures repeatable. The standard fixes the engine's output but not how
  // uniform_int_distribution maps it, so the cases may differ between standard libraries.
  std::mt19937 rng(20270102);
  // `max_len` counts alphabet entries, not bytes: word(8) can be up to 16 bytes long, and it can
  // be empty.
  auto word = [&](int max_len) {
    std::string w;
    const int len = std::uniform_int_distribution<int>(0, max_len)(rng);
    for (int i = 0; i < len; ++i) {
      w += alphabet[std::uniform_int_distribution<std::size_t>(0, alphabet.size() - 1)(rng)];
    }
    return w;
  };
  // Index 0 is the built-in connection and index 1 ours, here and in `got`. The statements are
  // prepared once and rebound for each case, so a pattern kept from an earlier case would show up
  // as a wrong answer.
  sqlite3_stmt* two[2] = {};
  sqlite3_stmt* three[2] = {};
  const Connection* conns[2] = {&builtin_, &ours_};
  for (int k = 0; k < 2; ++k) {
    ASSERT_EQ(sqlite3_prepare_v2(conns[k]->db(), "SELECT ?2 LIKE ?1", -1, &two[k], nullptr),
              SQLITE_OK);
    ASSERT_EQ(
        sqlite3_prepare_v2(conns[k]->db(), "SELECT ?2 LIKE ?1 ESCAPE ?3", -1, &three[k], nullptr),
        SQLITE_OK);
  }
  int failures = 0;
  // Ends after ten mismatches to keep the output of a broken matcher readable.
  for (int i = 0; i < 5000 && failures < 10; ++i) {
    const std::string pattern = word(8);
    const std::string text = word(10);
    const auto& escape =
        escapes[std::uniform_int_distribution<std::size_t>(0, escapes.size() - 1)(rng)];
    std::string got[2];
    for (int k = 0; k < 2; ++k) {
      sqlite3_stmt* s = escape ? three[k] : two[k];
      sqlite3_reset(s);
      bind_arg(s, 1, pattern);
      bind_arg(s, 2, text);
      if (escape) bind_arg(s, 3, *escape);
      got[k] = rows_of(conns[k]->db(), s);
    }
    if (got[0] != got[1]) ++failures;
    EXPECT_EQ(got[1], got[0]) << "pattern " << hex(pattern) << " text " << hex(text) << " escape "
                              << (escape ? describe(*escape) : "none");
  }
  for (int k = 0; k < 2; ++k) {
    sqlite3_finalize(two[k]);
    sqlite3_finalize(three[k]);
  }
}

// Patterns far past SQLite's own length limit, which only the matcher itself sees: each must
// be answered in one pass, not by trying every way to split the text.
TEST(LikePattern, LongPatternsAreMatchedWithoutBacktracking) {
  std::string runs;  // "%_%_..." over a million bytes: at least half a million characters
  for (int i = 0; i < 500000; ++i) runs += "%_";
  // Nothing here measures time: a matcher that retried earlier splits would give itself away by
  // running far too long.
  const detail::LikePattern at_least(runs, 0);
  std::string long_text;
  // Each character takes two bytes, so the text has 999,998 bytes but only 499,999 characters, one
  // fewer than the pattern's '_' count. A matcher counting bytes would wrongly accept it; the "x"
  // added below makes up the missing character.
  for (int i = 0; i < 499999; ++i) long_text += "\xc3\xa9";
  EXPECT_FALSE(at_least.matches(long_text));
  long_text += "x";
  EXPECT_TRUE(at_least.matches(long_text));

  std::string stars;  // "%a%a...%a%b": every 'a' could start the rest
  for (int i = 0; i < 200000; ++i) stars += "%a";
  const detail::LikePattern many_stars(stars + "%b", 0);
  const std::string as(300000, 'a');
  // The pattern needs 200,000 'a's in order and then a final 'b'. Here there are plenty of 'a's
  // but no 'b'; the last check has the 'b' but is one 'a' short.
  EXPECT_FALSE(many_stars.matches(as));
  EXPECT_TRUE(many_stars.matches(as + "b"));
  EXPECT_FALSE(many_stars.matches(std::string(199999, 'a') + "b"));

  std::string ones;  // "_" a million times, then the same count of characters
  ones.assign(1000000, '_');
  // Without a '%' the character counts must be equal, so a text one character short has to fail.
  const detail::LikePattern exactly(ones, 0);
  EXPECT_TRUE(exactly.matches(std::string(1000000, 'z')));
  EXPECT_FALSE(exactly.matches(std::string(999999, 'z')));
}

}  // namespace
}  // namespace halvora::sql
