/*
 * Tables of input and expected output pin down the text helpers: trimming, lower-casing, line
 * folding, escaping of control characters and quoting. The rows lean on awkward inputs, such as
 * stray or truncated UTF-8 bytes, white space outside ASCII and a letter whose lower case is
 * longer. EXPECT_EQ does not stop a loop, so one run reports every row that fails.
 */
#include "lib/core/text.h"

#include <gtest/gtest.h>

namespace halvora::core {
namespace {

TEST(TextTest, TrimSpace) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"", ""},
      {"  abc \t\n", "abc"},
      {"\u00a0\u3000x y\u2028\u0085", "x y"},
      {"\v\f\r", ""},
      {"\xff  ", "\xff"},                                    // invalid byte stays
      {" \xe2\x80 ", "\xe2\x80"},                            // truncated sequence stays
      {"\u200bzero-width\u200b", "\u200bzero-width\u200b"},  // not white space
  };
  for (const auto& c : cases) EXPECT_EQ(trim_space(c.in), c.want) << c.in;
}

TEST(TextTest, ToLower) {
  struct Case {
    std::string in, want;
  };
  // The result can be longer than the input: İ takes two bytes and becomes i plus U+0307, three
  // bytes. A Σ at the end of a word becomes σ, not ς, so the mapping ignores position.
  const Case cases[] = {
      {"User@Example.COM", "user@example.com"},
      {"ÀÉÎÕÜ", "àéîõü"},
      {"ΣΑΣ", "σασ"},
      {"ÄBC\xff", "äbc\xff"},
      {"İSTANBUL", "i\u0307stanbul"},
      {"ΆΣ", "άσ"},
  };
  for (const auto& c : cases) EXPECT_EQ(to_lower(c.in), c.want) << c.in;
  EXPECT_EQ(ascii_lower("ÀB"), "Àb");
  EXPECT_TRUE(iequals_ascii("Content-Type", "content-TYPE"));
  EXPECT_FALSE(iequals_ascii("a", "ab"));
}

TEST(TextTest, FoldLines) {
  struct Case {
    std::string in, want;
  };
  // Blanks next to a line break merge with it: the five characters between a and b in the seventh
  // row shrink to one blank. A break at either end leaves nothing, while blanks without a break
  // stay.
  const Case cases[] = {
      {"", ""},
      {"one line", "one line"},
      {"two  blanks stay", "two  blanks stay"},
      {"Connection refused\n\tIs the server running", "Connection refused Is the server running"},
      {"a\r\nb\rc\vd\fe\tf", "a b c d e f"},
      {"a \n\n  b", "a b"},
      {"trailing\n", "trailing"},
      {"\n\tleading", "leading"},
      {"  kept at the ends  ", "  kept at the ends  "},
  };
  for (const auto& c : cases) EXPECT_EQ(fold_lines(c.in), c.want) << quote(c.in);
}

TEST(TextTest, EscapeControls) {
  struct Case {
    std::string in, want;
  };
  // A backslash passes unchanged here, whereas quote doubles it.
  const Case cases[] = {
      {"plain \\ text", "plain \\ text"},
      {"città", "città"},
      {"a\r\nb\x1b[2J\x7f", "a\\x0d\\x0ab\\x1b[2J\\x7f"},
      {"csi \xc2\x9b 31m", "csi \\xc2\\x9b 31m"},  // U+009B, the 8-bit CSI
      {"stray \x9b byte", "stray \\x9b byte"},
      {"\xc2\xa0 no-break space", "\xc2\xa0 no-break space"},
  };
  for (const auto& c : cases) EXPECT_EQ(escape_controls(c.in), c.want) << quote(c.in);
}

}  // namespace
}  // namespace halvora::core

namespace halvora::core {
namespace {

TEST(TextTest, Quote) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"FOO\n", R"("FOO\n")"},
      {"a\"b\\c\t", R"("a\"b\\c\t")"},
      {"caffè ☕", "\"caffè ☕\""},
      {"\x01\x7f", R"("\x01\x7f")"},
      {"\xff", R"("\xff")"},
      {"\u00a0\u2028", R"("\u00a0\u2028")"},
  };
  for (const auto& c : cases) EXPECT_EQ(quote(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace halvora::core
