/*
 * Checks the form readers against small literal inputs, then against inputs of about 4 MiB and at
 * the exact field bound. Pairs are compared in order, duplicates included. Two outcomes are kept
 * apart throughout: an empty list for a multipart body that doesn't fit its type or boundary, and
 * std::nullopt for too many fields.
 */
#include "lib/web/form.h"

#include <gtest/gtest.h>

namespace halvora::web {
namespace {

TEST(Form, DecodesUrlEncodedPairsKeepingMalformedEscapes) {
  // Fields are split before decoding, so "e%3D=x%3Dy" gives the name "e=", and the bad escapes in
  // "c" don't affect "b". The empty field in "&&" makes no pair.
  FormPairs pairs = *parse_urlencoded("a=1+2&b=%C3%A8&&flag&c=%zz%2&a=second&e%3D=x%3Dy");
  FormPairs want = {{"a", "1 2"},   {"b", "\xC3\xA8"}, {"flag", ""},
                    {"c", "%zz%2"}, {"a", "second"},   {"e=", "x=y"}};
  EXPECT_EQ(pairs, want);
  EXPECT_EQ(*find_pair(pairs, "a"), "1 2");
  EXPECT_EQ(find_pair(pairs, "z"), nullptr);
}

TEST(Form, MultipartTextFieldsOnly) {
  // Text before the first delimiter is skipped. The line break inside "note" stays, because just a
  // break followed by "--b1" ends a part.
  const std::string body =
      "preamble\r\n--b1\r\nContent-Disposition: form-data; name=\"email\"\r\n\r\n"
      "a@b.c\r\n--b1\r\ncontent-disposition: form-data; name=note\r\n\r\nline1\r\nline2\r\n"
      "--b1\r\nContent-Disposition: form-data; name=\"up\"; filename=\"x.bin\"\r\n\r\n\x01\x02\r\n"
      "--b1--\r\n";
  FormPairs want = {{"email", "a@b.c"}, {"note", "line1\r\nline2"}};
  EXPECT_EQ(parse_multipart("multipart/form-data; boundary=\"b1\"", body), want);
  EXPECT_EQ(parse_multipart("Multipart/Form-Data; boundary=b1", body), want);

  // Not multipart, no boundary, or a body that breaks off: no fields.
  EXPECT_TRUE(parse_multipart("text/plain; boundary=b1", body)->empty());
  EXPECT_TRUE(parse_multipart("multipart/form-data", body)->empty());
  // The headers are complete but no delimiter follows the content, so the part is dropped.
  EXPECT_TRUE(parse_multipart("multipart/form-data; boundary=b1",
                              "--b1\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nno end")
                  ->empty());
}

TEST(Form, MultipartParametersReadInOnePass) {
  auto part = [](std::string_view disposition) {
    // `disposition` follows "form-data" directly, so each case brings its own leading ";".
    return "--B\r\nContent-Disposition: form-data" + std::string(disposition) +
           "\r\n\r\nx\r\n--B--\r\n";
  };
  struct Case {
    std::string name;
    std::string disposition;
    FormPairs want;
  };
  // A body of 4 MiB of ";" once took minutes: each ";" searched the rest of the line.
  const std::size_t big = (4 << 20) - 64;
  // A name counts only when written with "=", while a bare "filename" is enough to mark a file. An
  // unclosed quote runs to the end of the header line.
  const std::vector<Case> cases = {
      {"semicolons only", std::string(big, ';'), {}},
      {"semicolons, then the name", std::string(big, ';') + "; name=\"a\"", {{"a", "x"}}},
      {"blanks and semicolons",
       "; name=a" + std::string(big / 2, ' ') + std::string(big / 2, ';'),
       {{"a", "x"}}},
      {"quoted ; kept", "; name=\"a;b\"; filename", {}},
      {"quoted ; in name", "; name=\"a;b\"", {{"a;b", "x"}}},
      {"name without value skipped", "; name; name=c", {{"c", "x"}}},
      {"unclosed quote", "; name=\"a", {{"a", "x"}}},
      {"filename without value marks a file", "; name=a; filename", {}},
      {"name in any case", "; NAME = b ", {{"b", "x"}}},
  };
  for (const auto& tc : cases) {
    auto got = parse_multipart("multipart/form-data; boundary=B", part(tc.disposition));
    ASSERT_TRUE(got) << tc.name;
    EXPECT_EQ(*got, tc.want) << tc.name;
  }
}

TEST(Form, BodiesPastTheFieldBoundReadAsUnreadable) {
  auto fields = [](std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += "a&";
    return out;
  };
  // The bound is tested while text remains. After 1000 times "a&" nothing is left, so the list is
  // returned; one more field meets the full list and gives std::nullopt.
  EXPECT_EQ(parse_urlencoded(fields(kMaxFormFields))->size(), kMaxFormFields);
  EXPECT_FALSE(parse_urlencoded(fields(kMaxFormFields + 1)));
  EXPECT_FALSE(parse_urlencoded(fields(2 << 20)));  // the 4 MiB body of "a&a&..."

  auto parts = [](std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i)
      out += "--b\r\nContent-Disposition: form-data; name=a\r\n\r\n\r\n";
    // The closing "--" is looked for before parts are counted, so exactly 1000 parts still pass.
    // Each part has empty content, its last line break belonging to the next delimiter.
    return out + "--b--";
  };
  EXPECT_EQ(parse_multipart("multipart/form-data; boundary=b", parts(kMaxFormFields))->size(),
            kMaxFormFields);
  EXPECT_FALSE(parse_multipart("multipart/form-data; boundary=b", parts(kMaxFormFields + 1)));

  // A boundary has at most 70 characters.
  const std::string b70(70, 'b');
  const std::string body =
      "--" + b70 + "\r\nContent-Disposition: form-data; name=a\r\n\r\nv\r\n--" + b70 + "--";
  EXPECT_EQ(parse_multipart("multipart/form-data; boundary=" + b70, body)->size(), 1u);
  // With 71 characters the result is an empty list and not std::nullopt, so it can be
  // dereferenced.
  EXPECT_TRUE(parse_multipart("multipart/form-data; boundary=" + b70 + "b", body)->empty());
}

}  // namespace
}  // namespace halvora::web
