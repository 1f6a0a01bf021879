/*
 * Pins the exact output of format_address and the verdicts of check_mailbox, down to the error
 * text. Formatting is driven by a table whose rows each become a named test, plus one test for
 * names too long for a single encoded word. Validation runs through two loops, one over addresses
 * that must pass and one over addresses paired with the reason for refusal. The functions are
 * tested apart: "postmaster" is refused by check_mailbox, yet format_address still brackets it.
 */
#include "lib/mail/address.h"

#include <gtest/gtest.h>

#include <string>

#include "lib/core/text.h"

namespace halvora::mail {
namespace {

// One row of the table; the label becomes part of the test's name, so it must be unique and hold
// only letters, digits and underscores.
struct AddressCase {
  const char* label;
  std::string name;
  std::string address;
  std::string want;
};

class FormatAddressTest : public ::testing::TestWithParam<AddressCase> {};

TEST_P(FormatAddressTest, Golden) {
  const AddressCase& c = GetParam();
  EXPECT_EQ(format_address(c.name, c.address), c.want);
}

INSTANTIATE_TEST_SUITE_P(
    Headers, FormatAddressTest,
    ::testing::Values(
        AddressCase{"bare", "", "user@example.com", "<user@example.com>"},
        AddressCase{"dotted_local", "", "first.last@example.com", "<first.last@example.com>"},
        AddressCase{"atext_specials", "", "a+b!#$%&'*/=?^_`{|}~-@x.org",
                    "<a+b!#$%&'*/=?^_`{|}~-@x.org>"},
        AddressCase{"utf8_local", "", "jos\xc3\xa9@example.com", "<jos\xc3\xa9@example.com>"},
        AddressCase{"blank_in_local", "", "john doe@example.com", "<\"john doe\"@example.com>"},
        AddressCase{"leading_dot", "", ".a@x", "<\".a\"@x>"},
        AddressCase{"trailing_dot", "", "a.@x", "<\"a.\"@x>"},
        AddressCase{"double_dot", "", "a..b@x", "<\"a..b\"@x>"},
        AddressCase{"quote_and_backslash", "", "a\"b\\c@x", "<\"a\\\"b\\\\c\"@x>"},
        AddressCase{"split_at_last_at", "", "a@b@c.com", "<\"a@b\"@c.com>"},
        AddressCase{"no_at_sign", "", "postmaster", "<postmaster@>"},
        AddressCase{"ascii_name", "Example", "noreply@example.test",
                    "\"Example\" <noreply@example.test>"},
        AddressCase{"ascii_name_with_comma", "Rossi, Anna", "a@x", "\"Rossi, Anna\" <a@x>"},
        AddressCase{"ascii_name_with_quotes", "Anna \"Nan\" Rossi", "a@x",
                    "\"Anna \\\"Nan\\\" Rossi\" <a@x>"},
        AddressCase{"ascii_name_with_tab", "A\tB", "a@x", "\"A\tB\" <a@x>"},
        AddressCase{"accented_q",
                    "Jos\xc3\xa9 Garc\xc3\xad"
                    "a",
                    "a@x", "=?utf-8?q?Jos=C3=A9_Garc=C3=ADa?= <a@x>"},
        AddressCase{"q_escapes_its_own_specials", "\xc3\x89t\xc3\xa9_=?", "a@x",
                    "=?utf-8?q?=C3=89t=C3=A9=5F=3D=3F?= <a@x>"},
        AddressCase{"accented_with_comma_b", "M\xc3\xbcller, J\xc3\xb6rg", "a@x",
                    "=?utf-8?b?TcO8bGxlciwgSsO2cmc=?= <a@x>"},
        AddressCase{"accented_with_parens_b", "Zo\xc3\xab (admin)", "a@x",
                    "=?utf-8?b?Wm/DqyAoYWRtaW4p?= <a@x>"},
        AddressCase{"control_char_is_encoded",
                    "a\x01"
                    "b",
                    "a@x", "=?utf-8?q?a=01b?= <a@x>"}),
    [](const auto& info) { return std::string(info.param.label); });

// Encoded words stay within 75 characters and never split a character.
TEST(FormatAddress, LongNamesSplitIntoEncodedWords) {
  std::string a_umlaut = "\xc3\x84";
  std::string q_name;
  // Each letter is two bytes and takes six characters as "=C3=84". The frame takes 12 of the 75
  // characters and leaves 63, so ten letters (60) fit and the last two move to a second word.
  for (int i = 0; i < 12; ++i) q_name += a_umlaut;
  std::string ten_q;
  for (int i = 0; i < 10; ++i) ten_q += "=C3=84";
  EXPECT_EQ(format_address(q_name, "a@x"),
            "=?utf-8?q?" + ten_q + "?= =?utf-8?q?=C3=84=C3=84?= <a@x>");

  std::string b_name;
  for (int i = 0; i < 30; ++i) b_name += a_umlaut;
  // The comma selects base64. Whole groups of four fill 60 of the 63 characters and hold 45 bytes,
  // so 22 letters (44 bytes) fit, with one "=" of padding. The other 8 letters and this suffix
  // make 21 bytes, or 28 characters.
  b_name += ", Srl";
  EXPECT_EQ(format_address(b_name, "a@x"),
            "=?utf-8?b?w4TDhMOEw4TDhMOEw4TDhMOEw4TDhMOEw4TDhMOEw4TDhMOEw4TDhMOEw4Q=?= "
            "=?utf-8?b?w4TDhMOEw4TDhMOEw4TDhCwgU3Js?= <a@x>");
}

TEST(CheckMailbox, AcceptsRfc5321Mailboxes) {
  // U+200D and U+2010 lie directly beside the refused U+200E and U+200F, so a range one too wide
  // fails here. The last address adds up as 64+1+63+1+63+1+61 = 254.
  const std::string accepted[] = {
      "anna@example.com",
      "a@x",
      "first.last+tag@sub.example.org",
      "a+b!#$%&'*/=?^_`{|}~-@x.org",
      "jos\xc3\xa9@exampl\xc3\xa9.com",  // UTF-8 as RFC 6531 allows it
      "a\u200d\u2010\u2030@x",  // neighbours of the bidirectional controls
      "\"john doe\"@example.com",        // blanks inside a quoted local part
      "\"a<b>c@d\"@example.com",         // so are brackets and "@"
      "\"a\\\"b\\\\c\"@x",               // quoted pairs
      "\"\"@x",                          // an empty quoted string is a local part
      "user@[192.0.2.1]",                // address literals
      "user@[IPv6:2001:db8::1]",
      "a@" + std::string(63, 'd') + ".com",  // longest label
      std::string(64, 'l') + "@" + std::string(63, 'd') + "." + std::string(63, 'd') + "." +
          std::string(61, 'd'),  // 254 bytes in all
  };
  for (const auto& a : accepted) {
    auto st = check_mailbox(a);
    EXPECT_TRUE(st) << a << ": " << st.error().text();
  }
}

TEST(CheckMailbox, RefusesEverythingElseWithTheReason) {
  struct Case {
    std::string address;
    std::string reason;
  } cases[] = {
      // what would otherwise reach the SMTP command line
      {"victim@example.com> NOTIFY=SUCCESS ORCPT=rfc822;attacker", "character \">\" in the domain"},
      {"victim@example.com> NOTIFY=SUCCESS ORCPT=rfc822;x@evil.test",
       "character \"@\" outside a quoted local part"},
      {"victim>@example.com", "character \">\" outside a quoted local part"},
      {"<victim@example.com", "character \"<\" outside a quoted local part"},
      {"john doe@example.com", "character \" \" outside a quoted local part"},
      {"a@x\r\nRCPT TO:<b@y>", "control character"},
      {std::string("a\0b@x", 5), "control character"},
      {"a\x1b[2J@x", "control character"},
      {"a\x7f@x", "control character"},
      {"a\xc2\x85@x", "control character"},  // NEL, a C1 control
      {"a\xff@x", "not valid UTF-8"},
      // bidirectional controls, which would show the address reordered
      {"rtl\u202egnp.exe@x.test", "bidirectional control character"},  // RLO
      {"a\u202a@x", "bidirectional control character"},               // LRE, the first
      {"a@x\u202c.test", "bidirectional control character"},          // PDF, in the domain
      {"\"a\u2066b\"@x", "bidirectional control character"},           // LRI, quoted
      {"a\u2069@x", "bidirectional control character"},               // PDI, the last isolate
      {"a\u200e@x", "bidirectional control character"},               // LRM
      {"a\u200f@x", "bidirectional control character"},               // RLM
      // shape
      {"", "no \"@\""},
      {"postmaster", "no \"@\""},
      {"@x", "empty local part"},
      {"a@", "empty domain"},
      {".a@x", "misplaced \".\" in the local part"},
      {"a.@x", "misplaced \".\" in the local part"},
      {"a..b@x", "misplaced \".\" in the local part"},
      {"a(b)@x", "character \"(\" outside a quoted local part"},
      {"\"open@x", "unterminated quoted local part"},
      {"\"a\"b@x", "text after the quoted local part"},
      {"a@x..org", "empty domain label"},
      {"a@x.", "empty domain label"},
      {"a@-x.org", "domain label starts or ends with \"-\""},
      {"a@x_y.org", "character \"_\" in the domain"},
      {"a@[1.2.3.4", "malformed address literal"},
      {"a@[a b]", "malformed address literal"},
      // length
      {std::string(65, 'l') + "@x", "local part longer than 64 bytes"},
      {"a@" + std::string(64, 'd') + ".com", "domain label longer than 63 bytes"},
      {std::string(64, 'l') + "@" + std::string(63, 'd') + "." + std::string(63, 'd') + "." +
           std::string(62, 'd'),
       "longer than 254 bytes"},
  };
  for (const auto& c : cases) {
    auto st = check_mailbox(c.address);
    // Ends the test at the first accepted address, because the next line reads the error of a
    // failed status.
    ASSERT_FALSE(st) << core::quote(c.address);
    // Compares the whole text, so an error that repeated the address would fail too.
    EXPECT_EQ(st.error().text(), "invalid mailbox: " + c.reason) << core::quote(c.address);
  }
}

}  // namespace
}  // namespace halvora::mail
