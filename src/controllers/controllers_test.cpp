// The controllers' input readers, on requests built in memory.
#include <gtest/gtest.h>

#include "lib/web/app.h"
#include "src/controllers/preference_body_internal.h"
#include "src/controllers/users_controller_internal.h"

namespace halvora::controllers::detail {
namespace {

// The fallback 99 differs from every accepted result in the table, so a rejected text cannot be
// mistaken for a parsed one.
TEST(ParseIntOrDefault, Table) {
  struct Case {
    std::string_view text;
    std::int64_t want;
  };
  // Accepted texts are decimal digits with at most one leading plus and a value above zero. Thus
  // "0" and "-3" are well-formed numbers but still give the default. 9223372036854775807 is the
  // largest 64-bit signed value; one more overflows and falls back to 99 instead of being clamped.
  const Case cases[] = {
      {"3", 3},
      {"+3", 3},
      {"007", 7},
      {"-3", 99},
      {"0", 99},
      {"", 99},
      {" 3", 99},
      {"3 ", 99},
      {"3a", 99},
      {"+", 99},
      {"+-3", 99},
      {"++3", 99},
      {"0x10", 99},
      {"1e3", 99},
      {"-0", 99},
      {"9223372036854775807", 9223372036854775807},
      {"9223372036854775808", 99},
      {"-9223372036854775808", 99},
  };
  for (const auto& tc : cases) EXPECT_EQ(parseIntOrDefault(tc.text, 99), tc.want) << tc.text;
}

// One request body and the outcome expected from read_preference_body.
struct BodyCase {
  std::string name;
  std::string content_type;  // empty: no header
  std::string body;
  // When false, only the failure is checked and the value is ignored.
  bool ok;
  std::string value;
};

TEST(ReadPreferenceBody, ByContentType) {
  // Nested entities: a is 10 characters, b is ten times a and c ten times b, so &c; would expand
  // to 1000. The reader refuses the DOCTYPE, so no expansion takes place.
  const std::string laughs =
      "<?xml version=\"1.0\"?><!DOCTYPE r [<!ENTITY a \"aaaaaaaaaa\"><!ENTITY b "
      "\"&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;\"><!ENTITY c \"&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;\">]>"
      "<r><Lang>&c;</Lang></r>";
  // The entity points at a local file; the document is refused for its DOCTYPE before any value is
  // taken from it.
  const std::string external =
      "<?xml version=\"1.0\"?><!DOCTYPE r [<!ENTITY x SYSTEM \"file:///etc/passwd\">]>"
      "<r><Lang>&x;</Lang></r>";
  // Puts 200000 nested elements beside the wanted one. The reader visits only direct children of
  // the root, so the nesting must neither hide "it" nor exhaust the stack.
  std::string deep_xml = "<r><Lang>it</Lang>";
  for (int i = 0; i < 200000; ++i) deep_xml += "<a>";
  for (int i = 0; i < 200000; ++i) deep_xml += "</a>";
  deep_xml += "</r>";
  // A missing key or a JSON null succeeds with empty text, while a value of the wrong kind fails.
  // "application/vnd.halvora+json" is reduced to "application/json" before the format is chosen.
  // The blanks in " it " survive because reading does not normalise; that is left to the caller.
  const std::vector<BodyCase> cases = {
      {"json", "application/json", R"({"lang":"it"})", true, "it"},
      {"json key any case", "application/json; charset=utf-8", R"({"LANG":"de"})", true, "de"},
      {"vendor json", "application/vnd.halvora+json", R"({"Lang":"fr"})", true, "fr"},
      {"type in capitals", "Application/JSON", R"({"lang":"en"})", true, "en"},
      {"json later duplicate wins", "application/json", R"({"lang":"it","Lang":"de"})", true, "de"},
      {"json without the key", "application/json", R"({"theme":"dark"})", true, ""},
      {"json null", "application/json", R"({"lang":null})", true, ""},
      {"json null document", "application/json", "null", true, ""},
      {"json trailing text", "application/json", R"({"lang":"it"} x)", false, ""},
      {"json number", "application/json", R"({"lang":5})", false, ""},
      {"json object value", "application/json", R"({"lang":{"x":"it"}})", false, ""},
      {"json array", "application/json", R"(["it"])", false, ""},
      {"broken json", "application/json", R"({"lang":"it")", false, ""},
      {"empty json", "application/json", "", false, ""},
      {"deep json", "application/json", std::string(100000, '[') + std::string(100000, ']'), false,
       ""},
      {"form", "application/x-www-form-urlencoded", "a=1&lang=en_us", true, "en_us"},
      {"form without the key", "application/x-www-form-urlencoded", "a=1", true, ""},
      {"multipart", "multipart/form-data; boundary=XX",
       "--XX\r\nContent-Disposition: form-data; name=\"lang\"\r\n\r\nde_ch\r\n--XX--\r\n", true,
       "de_ch"},
      {"xml", "application/xml", "<langRequest><Lang>fr_ch</Lang></langRequest>", true, "fr_ch"},
      {"text xml", "text/xml", "<?xml version=\"1.0\"?><x><Lang> it </Lang></x>", true, " it "},
      {"xml element case matters", "text/xml", "<x><lang>it</lang></x>", true, ""},
      {"xml predefined entities", "text/xml", "<x><Lang>&#105;t&amp;</Lang></x>", true, "it&"},
      {"xml cdata", "text/xml", "<x><Lang><![CDATA[de]]></Lang></x>", true, "de"},
      {"broken xml", "text/xml", "<x><Lang>it</x>", false, ""},
      {"deep xml", "text/xml", deep_xml, true, "it"},
      {"xml without root", "text/xml", "<?xml version=\"1.0\"?>", false, ""},
      {"xml billion laughs", "text/xml", laughs, false, ""},
      {"xml external entity", "application/xml", external, false, ""},
      {"other type", "text/plain", "lang=it", false, ""},
      {"no type", "", R"({"lang":"it"})", false, ""},
  };
  // One app serves all cases, but each gets a fresh request and context, so no headers or body
  // carry over.
  web::App app;
  for (const auto& tc : cases) {
    web::Request req;
    req.method_name = "POST";
    req.method = web::Method::kPost;
    req.method_known = true;
    req.target = "/preferences/lang";
    // Leaves the header out entirely for the "no type" case, rather than sending it empty.
    if (!tc.content_type.empty()) req.headers.set("Content-Type", tc.content_type);
    req.body = tc.body;
    web::Context c(app, req);
    auto got = read_preference_body(c, {"lang", "Lang"});
    // The reader's error text is added when it failed, which explains an unexpected refusal.
    EXPECT_EQ(got.has_value(), tc.ok) << tc.name << (got ? "" : ": " + got.error().text());
    // Guards the dereference: a failed result has no value to compare.
    if (got && tc.ok) {
      EXPECT_EQ(*got, tc.value) << tc.name;
    }
  }
}

}  // namespace
}  // namespace halvora::controllers::detail
