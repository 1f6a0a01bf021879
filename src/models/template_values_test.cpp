/*
 * Checks the template view of a user by rendering small templates against it, both for the fields
 * that must appear and for the password hash that must not.
 */
#include "src/models/template_values.h"

#include <gtest/gtest.h>

#include "lib/tmpl/template.h"

namespace halvora::models {
namespace {

// Failures come back as text with the prefix "parse error: " or "error: ", so a test can compare
// output and failure through one string.
std::string render(std::string_view text, const tmpl::Value& data) {
  std::vector<tmpl::Source> src = {{"t", std::string(text)}};
  auto set = tmpl::parse_sources(src, tmpl::Mode::kHtml);
  if (!set) return "parse error: " + set.error().text();
  auto out = set->execute("t", data);
  return out ? *out : "error: " + out.error().text();
}

User sample_user() {
  User u;
  u.ID = "0b7c1a52-3a0e-4d0e-9a43-1f2f3e4d5c6b";
  u.Name = "Ada";
  u.Email = "ada@example.com";
  // The word SECRET occurs in no other field, so finding it in any output means the hash got
  // through.
  u.PasswordHash = "$2a$10$SECRETSECRETSECRET";
  u.EmailVerified = true;
  u.Role = "admin";
  // The spaces around "it" show that the value is passed on untrimmed.
  u.Properties = {u.ID, " it ", true};
  return u;
}

TEST(TemplateValues, FieldsUnderTheirRecordNames) {
  tmpl::Value v = to_template_value(sample_user());
  EXPECT_EQ(render("{{.ID}}|{{.Name}}|{{.Email}}|{{.EmailVerified}}|{{.Role}}|"
                   "{{.Properties.UserId}}|{{.Properties.Lang}}|{{.Properties.Dark}}",
                   v),
            "0b7c1a52-3a0e-4d0e-9a43-1f2f3e4d5c6b|Ada|ada@example.com|true|admin|"
            "0b7c1a52-3a0e-4d0e-9a43-1f2f3e4d5c6b| it |true");
  // The printed time depends on the server's zone, so only the absence of an error is checked.
  EXPECT_FALSE(render("{{.CreatedAt}}", v).starts_with("error"));
}

TEST(TemplateValues, ThePasswordHashCannotBeShown) {
  tmpl::Value v = to_template_value(sample_user());
  // Printing the whole record, ranging over it and naming the field are the different ways a
  // template might reach the hash.
  for (std::string_view t : {"{{.}}", "{{printf \"%v\" .}}", "{{printf \"%#v\" .}}",
                             "{{range $k, $v := .}}{{$v}}{{end}}", "{{.PasswordHash}}"}) {
    EXPECT_EQ(render(t, v).find("SECRET"), std::string::npos) << t;
  }
  // Naming the field must be an error, not an empty result.
  EXPECT_TRUE(render("{{.PasswordHash}}", v).starts_with("error"))
      << render("{{.PasswordHash}}", v);
}

}  // namespace
}  // namespace halvora::models
