/*
 * Pins down parse_dotenv on texts held in memory, so no file or process environment is involved.
 * One table lists accepted texts with the exact definitions expected, a second lists rejected
 * texts with the exact error message, and a last test grows a value by repeated self-reference
 * until the parser refuses it. Each case is a separate call, so definitions from one case are
 * never visible to the next.
 */
#include "src/config/dotenv.h"

#include <gtest/gtest.h>

namespace halvora::config {
namespace {

using Defs = std::vector<std::pair<std::string, std::string>>;

TEST(DotenvTest, Syntax) {
  struct Case {
    std::string name, text;
    // Compared as an ordered list: "A=1\nA=2" must give two entries for A, not one merged entry.
    Defs want;
  };
  // In "A=a #b #c" only the last blank-hash starts the comment, leaving "a #b", while "x#y" has no
  // blank before the hash and stays whole. Inside double quotes \n and \r become control
  // characters, but other escapes just lose the backslash, so \t gives a plain t. Names may be
  // lower-case, yet $a is not a reference and stays as text.
  const Case cases[] = {
      {"plain", "A=1\nB = two words \n", {{"A", "1"}, {"B", "two words"}}},
      {"colon separator", "A: 1\n", {{"A", "1"}}},
      {"export prefix",
       "export A=1\n\texport  B=2\nexportC=3\n",
       {{"A", "1"}, {"B", "2"}, {"exportC", "3"}}},
      {"comments and blank lines",
       "# c\n\n  # indented\nA=1 # note\nB=x#y\n",
       {{"A", "1"}, {"B", "x#y"}}},
      {"inline comment cut at the last blank-hash", "A=a #b #c\n", {{"A", "a #b"}}},
      {"crlf", "A=1\r\nB='x'\r\n", {{"A", "1"}, {"B", "x"}}},
      {"lone cr ends an unquoted value", "A=1\rB=2", {{"A", "1"}, {"B", "2"}}},
      {"empty value at end of line", "A=\nB=2\n", {{"A", ""}, {"B", "2"}}},
      {"empty value at end of text", "A=", {{"A", ""}}},
      {"dots and digits in names", "a.b_9=x\n", {{"a.b_9", "x"}}},
      {"blank before separator", "A \t=1\n", {{"A", "1"}}},
      {"single quotes are literal", R"(A='x\n$B "y"')", {{"A", R"(x\n$B "y")"}}},
      {"single quote with escaped quote", R"(A='it\'s')", {{"A", R"(it\'s)"}}},
      {"double quote escapes", R"(A="l1\nl2\r\t\"q\" \\ \x")", {{"A", "l1\nl2\rt\"q\" \\ x"}}},
      {"quoted values span lines",
       "A=\"one\ntwo\"\nB='3\n4'\n",
       {{"A", "one\ntwo"}, {"B", "3\n4"}}},
      {"text after closing quote starts a statement",
       "A=\"x\" B=2\nC='y' # c\n",
       {{"A", "x"}, {"B", "2"}, {"C", "y"}}},
      {"blank inside double quotes kept", "A=\"  pad  \"\n", {{"A", "  pad  "}}},
      {"references to earlier lines",
       "A=1\nB=$A-${A}\nC=\"[$B]\"\nD='$A'\n",
       {{"A", "1"}, {"B", "1-1"}, {"C", "[1-1]"}, {"D", "$A"}}},
      {"unknown reference is empty", "B=x$NOPE${NOPE}y\n", {{"B", "xy"}}},
      {"later definition seen by later reference",
       "A=1\nA=2\nB=$A\n",
       {{"A", "1"}, {"A", "2"}, {"B", "2"}}},
      {"escaped reference kept without backslash",
       "A=1\nB=\\$A\nC=\"\\${A}\"\n",
       {{"A", "1"}, {"B", "$A"}, {"C", "${A}"}}},
      {"lower-case or bare dollar is no reference",
       "a=1\nB=$a $ ${ ${A\n",
       {{"a", "1"}, {"B", "$a $ ${ ${A"}}},
      {"unicode blank trimmed from unquoted value", "A=\u00a0v\u3000\n", {{"A", "v"}}},
      {"many quotes stripped", "A=\"\"\n", {{"A", ""}}},
  };
  for (const auto& c : cases) {
    auto got = parse_dotenv(c.text);
    // The assertion stops the test before *got is read on a failed parse; a mere mismatch below
    // lets the remaining cases run.
    ASSERT_TRUE(got) << c.name << ": " << got.error().text();
    EXPECT_EQ(*got, c.want) << c.name;
  }
}

TEST(DotenvTest, Errors) {
  struct Case {
    std::string text, want;
  };
  // In A='''x''' the first two quotes form an empty value, so the third begins a new statement and
  // is the character reported. A carriage return before a newline is left out of the quoted text
  // ("B/C=1\n"), while a lone one ends the line and is shown as \r.
  const Case cases[] = {
      {"BAREWORD\n", R"(unexpected character "\n" in variable name near "BAREWORD\n")"},
      {"A=1\nB-C=2\n", R"(unexpected character "-" in variable name near "B-C=2\n")"},
      {"=1\n", R"(unexpected character "=" in variable name near "=1\n")"},
      {"A\"=1", R"(unexpected character "\"" in variable name near "A\"=1")"},
      {"NOSEP", R"(unexpected character "" in variable name near "NOSEP")"},
      {"A=\"abc\nB=1\n", "unterminated quoted value \"abc"},
      {"A='abc", "unterminated quoted value 'abc"},
      {"A=\"x\\\"\n", "unterminated quoted value \"x\\\""},
      {"A='''x'''\n", R"(unexpected character "'" in variable name near "'x'''\n")"},
      // the text shown ends with the offending line: later lines may hold secrets
      {"BAREWORD\nSMTP_PASSWORD=hunter2\n",
       R"(unexpected character "\n" in variable name near "BAREWORD\n")"},
      {"A=1\nB-C=2\nDB_POSTGRES_DSN=postgres://u:pw@h/db\n",
       R"(unexpected character "-" in variable name near "B-C=2\n")"},
      {"B/C=1\r\nSECRET=x", R"(unexpected character "/" in variable name near "B/C=1\n")"},
      {"B-C=1\rSECRET=x", R"(unexpected character "-" in variable name near "B-C=1\r")"},
      {"A=1\nB-C", R"(unexpected character "-" in variable name near "B-C")"},
  };
  for (const auto& c : cases) {
    auto got = parse_dotenv(c.text);
    ASSERT_FALSE(got) << c.text;
    EXPECT_EQ(got.error().text(), c.want) << c.text;
  }
}

TEST(DotenvTest, DoublingReferencesAreBounded) {
  std::string text = "A=0123456789abcdef\n";
  for (int i = 0; i < 40; ++i) text += "A=$A$A\n";
  auto got = parse_dotenv(text);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(), "value of \"A\" is too long after expansion (limit 1048576 bytes)");
}

}  // namespace
}  // namespace halvora::config
