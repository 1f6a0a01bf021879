// The controllers' input readers, on requests built in memory, and the page file paths.
#include <gtest/gtest.h>

#include "lib/web/app.h"
#include "src/controllers/preference_body_internal.h"
#include "src/controllers/render_internal.h"
#include "src/controllers/users_controller_internal.h"

namespace halvora::controllers::detail {
namespace {

// Page paths are the section's folder and the page file joined and cleaned of "." and ".."
// parts: plain names are joined directly, the rest as the library normalises them.
TEST(PageFile, JoinedAndCleaned) {
  // `page` is the second argument of page_file; the folder is the public section's in each case.
  struct Case {
    std::string_view page;
    std::string_view want;
  };
  // "x/../../layout.html" shows the order of cleaning: "x/.." cancels out, then the second ".."
  // drops "public", leaving web/templates/layout.html. "a..b.html" stays whole because its dots
  // are part of a name. Inputs that end up naming a folder keep a trailing slash.
  const Case cases[] = {
      {"login.html", "web/templates/public/login.html"},
      {"a..b.html", "web/templates/public/a..b.html"},
      {"./login.html", "web/templates/public/login.html"},
      {"../private/welcome.html", "web/templates/private/welcome.html"},
      {"x/../../layout.html", "web/templates/layout.html"},
      {"..", "web/templates/"},
      {".", "web/templates/public/"},
      {"", "web/templates/public/"},
  };
  for (const Case& tc : cases) {
    EXPECT_EQ(page_file("web/templates/public", tc.page), tc.want) << tc.page;
  }
}

// Accepted text is decimal digits with at most one leading plus, and the number must be above zero
// and fit in 64 signed bits. Anything else, spaces around the digits included, gives the caller's
// default.
TEST(ParseIntOrDefault, Table) {
  struct Case {
    std::string_view text;
    std::int64_t want;
  };
  // The last three rows sit at the range's edges: 9223372036854775807 is the largest std::int64_t
  // and is kept, while one more overflows and yields the default instead of being clamped. "007"
  // reads as decimal 7.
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
  // The default 99 is not the number written in any row, so a result of 99 can only mean that the
  // text was turned down.
  for (const auto& tc : cases) EXPECT_EQ(parseIntOrDefault(tc.text, 99), tc.want) << tc.text;
}

// One request body and what reading it must give. `ok` with an empty `value` means a readable body
// that lacks the key or holds null or nothing for it, which differs from a failed read.
struct BodyCase {
  std::string name;
  std::string content_type;  // empty: no header
  std::string body;
  bool ok;
  // Compared only when `ok` is true.
  std::string value;
};

TEST(ReadPreferenceBody, ByContentType) {
  // Fully expanded, `a` is 10 characters, `b` 100 and `c` 1000. The document is small enough to
  // pass the item bound, so it is the DOCTYPE node that makes from_xml refuse it.
  const std::string laughs =
      "<?xml version=\"1.0\"?><!DOCTYPE r [<!ENTITY a \"aaaaaaaaaa\"><!ENTITY b "
      "\"&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;\"><!ENTITY c \"&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;\">]>"
      "<r><Lang>&c;</Lang></r>";
  // The entity names a local file. The read must fail at the DOCTYPE, before any text of `Lang` is
  // taken.
  const std::string external =
      "<?xml version=\"1.0\"?><!DOCTYPE r [<!ENTITY x SYSTEM \"file:///etc/passwd\">]>"
      "<r><Lang>&x;</Lang></r>";
  // Bodies of more items than a body may hold read as bodies that could not be read.
  auto nested_xml = [](int depth) {
    // `Lang` comes before the nesting, so a value is there to be found and a failure can only come
    // from the nested elements. At depth 200 the body has 404 "<" characters, which from_xml
    // estimates as 2 * 404 + 1 = 809 items.
    std::string xml = "<r><Lang>it</Lang>";
    for (int i = 0; i < depth; ++i) xml += "<a>";
    for (int i = 0; i < depth; ++i) xml += "</a>";
    return xml + "</r>";
  };
  // Builds `head`, then `item` n times, then `tail`. The heads used below already hold the wanted
  // value, so the number of items decides the outcome.
  auto repeated = [](std::string_view head, std::string_view item, std::size_t n,
                     std::string_view tail) {
    std::string out(head);
    for (std::size_t i = 0; i < n; ++i) out += item;
    return out += tail;
  };
  // One past the bound, so the repeated items exceed it by themselves, whatever the head and tail
  // add.
  const std::size_t over = kMaxBodyItems + 1;
  // A complete part for a field other than "lang"; its delimiter matches the boundary=XX of the
  // content types below.
  const std::string multipart_part =
      "--XX\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nb\r\n";
  // Duplicates follow the format: the last one wins in JSON. XML text is not trimmed, so " it "
  // keeps its spaces, and "&#105;" decodes to "i". The deep JSON case fails on the parser's
  // nesting limit of 32. The part with 1048576 semicolons is still a single field, so it passes
  // the item bound and must be read.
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
      {"nested xml within the bound", "text/xml", nested_xml(200), true, "it"},
      {"nested xml past the bound", "text/xml", nested_xml(200000), false, ""},
      {"xml of many elements", "text/xml", repeated("<r><Lang>it</Lang>", "<a/>", over, "</r>"),
       false, ""},
      {"xml of many attributes", "text/xml",
       repeated("<r><Lang>it</Lang><a ", "b=\"\" ", over, "/></r>"), false, ""},
      {"json of many values", "application/json",
       repeated(R"({"lang":"it","a":[)", "1,", over, "1]}"), false, ""},
      {"json of few values", "application/json",
       repeated(R"({"lang":"it","a":[)", "1,", 100, "1]}"), true, "it"},
      {"form of many fields", "application/x-www-form-urlencoded",
       repeated("lang=it", "&a", over, ""), false, ""},
      {"form of few fields", "application/x-www-form-urlencoded",
       repeated("lang=it", "&a", 100, ""), true, "it"},
      {"multipart of many parts", "multipart/form-data; boundary=XX",
       repeated("--XX\r\nContent-Disposition: form-data; name=\"lang\"\r\n\r\nit\r\n",
                multipart_part, over, "--XX--\r\n"),
       false, ""},
      {"multipart part of many parameters", "multipart/form-data; boundary=XX",
       "--XX\r\nContent-Disposition: form-data" + std::string(1 << 20, ';') +
           "; name=lang\r\n\r\nit\r\n--XX--\r\n",
       true, "it"},
      {"xml without root", "text/xml", "<?xml version=\"1.0\"?>", false, ""},
      {"xml billion laughs", "text/xml", laughs, false, ""},
      {"xml external entity", "application/xml", external, false, ""},
      {"other type", "text/plain", "lang=it", false, ""},
      {"no type", "", R"({"lang":"it"})", false, ""},
  };
  web::App app;
  for (const auto& tc : cases) {
    // A fresh request for each case, so no header or body carries over. The reader uses only the
    // Content-Type header and the body; the method and target just complete the request.
    web::Request req;
    req.method_name = "POST";
    req.method = web::Method::kPost;
    req.method_known = true;
    req.target = "/preferences/lang";
    // An empty type leaves the header out altogether, which makes the "no type" case a missing
    // header and not a blank one.
    if (!tc.content_type.empty()) req.headers.set("Content-Type", tc.content_type);
    req.body = tc.body;
    web::Context c(app, req);
    // JSON and form bodies are searched for "lang", XML for the element "Lang" in that exact case.
    // This is why a lower-case <lang> element reads as empty text.
    auto got = read_preference_body(c, {"lang", "Lang"});
    EXPECT_EQ(got.has_value(), tc.ok) << tc.name << (got ? "" : ": " + got.error().text());
    // Both checks are needed: a failed result has no value to dereference, and an unexpected
    // success has no wanted value to compare with.
    if (got && tc.ok) {
      EXPECT_EQ(*got, tc.value) << tc.name;
    }
  }
}

}  // namespace
}  // namespace halvora::controllers::detail
