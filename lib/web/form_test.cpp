/*
 * Checks the form readers on whole inputs, comparing complete pair lists so that order, duplicates
 * and dropped fields all count.
 */
#include "lib/web/form.h"

#include <gtest/gtest.h>

namespace halvora::web {
namespace {

TEST(Form, DecodesUrlEncodedPairsKeepingMalformedEscapes) {
  // "&&" yields no pair, while "flag" yields one with an empty value. "e%3D=x%3Dy" splits at its
  // only bare "=" before the escapes are decoded.
  FormPairs pairs = parse_urlencoded("a=1+2&b=%C3%A8&&flag&c=%zz%2&a=second&e%3D=x%3Dy");
  FormPairs want = {{"a", "1 2"},   {"b", "\xC3\xA8"}, {"flag", ""},
                    {"c", "%zz%2"}, {"a", "second"},   {"e=", "x=y"}};
  EXPECT_EQ(pairs, want);
  // "a" occurs twice; the earlier pair wins.
  EXPECT_EQ(*find_pair(pairs, "a"), "1 2");
  EXPECT_EQ(find_pair(pairs, "z"), nullptr);
}

TEST(Form, MultipartTextFieldsOnly) {
  // Covers a preamble, a quoted and a bare name, header names in either case, a line break inside
  // a value, and a file part to be left out.
  const std::string body =
      "preamble\r\n--b1\r\nContent-Disposition: form-data; name=\"email\"\r\n\r\n"
      "a@b.c\r\n--b1\r\ncontent-disposition: form-data; name=note\r\n\r\nline1\r\nline2\r\n"
      "--b1\r\nContent-Disposition: form-data; name=\"up\"; filename=\"x.bin\"\r\n\r\n\x01\x02\r\n"
      "--b1--\r\n";
  FormPairs want = {{"email", "a@b.c"}, {"note", "line1\r\nline2"}};
  EXPECT_EQ(parse_multipart("multipart/form-data; boundary=\"b1\"", body), want);
  EXPECT_EQ(parse_multipart("Multipart/Form-Data; boundary=b1", body), want);

  // Not multipart, no boundary, or a body that breaks off: no fields.
  EXPECT_TRUE(parse_multipart("text/plain; boundary=b1", body).empty());
  EXPECT_TRUE(parse_multipart("multipart/form-data", body).empty());
  EXPECT_TRUE(parse_multipart("multipart/form-data; boundary=b1",
                              "--b1\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nno end")
                  .empty());
}

}  // namespace
}  // namespace halvora::web
