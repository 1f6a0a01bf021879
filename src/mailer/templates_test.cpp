/*
 * Tests the mail renderer in two ways. RealMailTemplates renders the files that ship with the
 * program and checks what a recipient relies on: the link, its lifetime and the escaped address.
 * TemplateFilesTest writes small templates to a temporary directory, so that exact output, error
 * texts and rereading can be checked without depending on the real wording. Tests of the second
 * group overwrite or remove single files after SetUp has written all four.
 */
#include "src/mailer/templates.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "lib/core/testing/temp_dir.h"

namespace halvora::mailer {
namespace {

namespace fs = std::filesystem;

// The address holds "<" and "&" so that escaped and raw output differ. The links have no character
// that HTML escaping would change, so the same string can be searched for in both bodies.
TemplateData sample() {
  return TemplateData{"Halvora", "https://halvora.test//",
                      "https://halvora.test/verify-email?token=abc-DEF_123",
                      "https://halvora.test/reset-password?token=xyz-789", "a<b&c@example.com"};
}

TEST(RealMailTemplates, RenderWithEveryField) {
  // The empty directory selects the default one, so this test needs a working directory from which
  // that relative path resolves.
  TemplateRenderer r = NewTemplateRenderer("");
  EXPECT_EQ(r.templatesDir(), "web/emails/templates");
  TemplateData verify = sample();
  // Each mail gets only its own link, and the other one is left empty.
  verify.ResetURL.clear();
  auto v = r.RenderVerifyEmail(verify);
  ASSERT_TRUE(v) << v.error().text();
  TemplateData reset = sample();
  reset.VerifyURL.clear();
  auto p = r.RenderResetPassword(reset);
  ASSERT_TRUE(p) << p.error().text();

  // The bodies are held by reference, so v and p must outlive the cases.
  struct Case {
    const EmailBodies& bodies;
    std::string link;
    std::string expiry;
  } cases[] = {{*v, verify.VerifyURL, "24 hours"}, {*p, reset.ResetURL, "1 hour"}};
  for (const auto& c : cases) {
    // The closing quote is part of the search, so a link with anything appended to it would not
    // match.
    EXPECT_NE(c.bodies.htmlBody.find("href=\"" + c.link + "\""), std::string::npos);
    // In the text body the link must stand alone on its line, with no spaces or punctuation
    // touching it.
    EXPECT_NE(c.bodies.textBody.find("\n" + c.link + "\n"), std::string::npos);
    for (const std::string* body : {&c.bodies.htmlBody, &c.bodies.textBody}) {
      EXPECT_NE(body->find("Halvora"), std::string::npos);
      EXPECT_NE(body->find(c.expiry), std::string::npos);
    }
    // The address is escaped in HTML and inserted as it is in the text.
    EXPECT_NE(c.bodies.htmlBody.find("a&lt;b&amp;c@example.com"), std::string::npos);
    // Finding the escaped form is not enough: a second, raw copy elsewhere in the HTML would pass
    // that check but fail this one.
    EXPECT_EQ(c.bodies.htmlBody.find("a<b&c@example.com"), std::string::npos);
    EXPECT_NE(c.bodies.textBody.find("a<b&c@example.com"), std::string::npos);
    // Mail clients run no scripts and should fetch nothing.
    EXPECT_EQ(c.bodies.htmlBody.find("<script"), std::string::npos);
    EXPECT_EQ(c.bodies.htmlBody.find("src="), std::string::npos);
  }
}

class TemplateFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Without a directory the writes below would have nowhere to go, so the fixture stops here.
    ASSERT_FALSE(tmp_.error()) << tmp_.error().message();
    dir_ = tmp_.path();
    // The square brackets mark where the other mail's link would go: an empty value shows up as
    // "[]" in the output.
    write("verify_email.html", "<a href=\"{{.VerifyURL}}\">{{.UserEmail}}</a>[{{.ResetURL}}]");
    write("verify_email.txt", "{{.VerifyURL}} {{.UserEmail}} [{{.ResetURL}}]");
    write("reset_password.html", "<p>{{.ResetURL}}</p>[{{.VerifyURL}}]");
    write("reset_password.txt", "{{.ResetURL}} [{{.VerifyURL}}]");
  }
  // Truncation lets a test replace a template from SetUp with a shorter one and leave no remainder
  // of the old text.
  void write(const std::string& name, const std::string& text) {
    std::ofstream(dir_ / name, std::ios::binary | std::ios::trunc) << text;
  }

  core::testing::TempDir tmp_{"mailtmpl"};
  fs::path dir_;
};

TEST_F(TemplateFilesTest, TheOtherMailsLinkIsEmpty) {
  TemplateRenderer r = NewTemplateRenderer(dir_.string());
  TemplateData d = sample();
  // This address needs no escaping, so the expected HTML and text hold it in the same form.
  d.UserEmail = "x@y";
  d.ResetURL.clear();
  auto v = r.RenderVerifyEmail(d);
  ASSERT_TRUE(v) << v.error().text();
  EXPECT_EQ(v->htmlBody,
            "<a href=\"https://halvora.test/verify-email?token=abc-DEF_123\">x@y</a>[]");
  EXPECT_EQ(v->textBody, "https://halvora.test/verify-email?token=abc-DEF_123 x@y []");

  d = sample();
  d.VerifyURL.clear();
  auto p = r.RenderResetPassword(d);
  ASSERT_TRUE(p) << p.error().text();
  EXPECT_EQ(p->htmlBody, "<p>https://halvora.test/reset-password?token=xyz-789</p>[]");
  EXPECT_EQ(p->textBody, "https://halvora.test/reset-password?token=xyz-789 []");
}

TEST_F(TemplateFilesTest, MissingTextFileFailsWithTheReadError) {
  // The HTML file stays valid, so the failure can only come from the second read. The error must
  // name the full path of the missing file.
  fs::remove(dir_ / "verify_email.txt");
  auto v = NewTemplateRenderer(dir_.string()).RenderVerifyEmail(sample());
  ASSERT_FALSE(v);
  EXPECT_NE(v.error().text().find((dir_ / "verify_email.txt").string()), std::string::npos)
      << v.error().text();
}

TEST_F(TemplateFilesTest, BrokenHTMLFailsBeforeTheTextFileIsRead) {
  // The action is never closed, which makes this a parse error; its text begins with the bare file
  // name.
  write("reset_password.html", "<p>{{.ResetURL</p>");
  fs::remove(dir_ / "reset_password.txt");  // a read of it would give a different error
  auto p = NewTemplateRenderer(dir_.string()).RenderResetPassword(sample());
  ASSERT_FALSE(p);
  EXPECT_TRUE(p.error().text().starts_with("template: reset_password.html:")) << p.error().text();
}

TEST_F(TemplateFilesTest, UnknownFieldFailsTheRender) {
  // Password is not among the fields of TemplateData, so the render has to fail rather than print
  // an empty value.
  write("verify_email.txt", "{{.VerifyURL}} {{.Password}}");
  auto v = NewTemplateRenderer(dir_.string()).RenderVerifyEmail(sample());
  ASSERT_FALSE(v);
  EXPECT_TRUE(v.error().text().starts_with("template: verify_email.txt:")) << v.error().text();
  EXPECT_NE(v.error().text().find("Password"), std::string::npos) << v.error().text();
}

TEST_F(TemplateFilesTest, EditedTemplateTakesEffectAtTheNextRender) {
  TemplateRenderer r = NewTemplateRenderer(dir_.string());
  // The first render must succeed with the old file, so that a copy cached by the renderer would
  // show up in the second.
  ASSERT_TRUE(r.RenderResetPassword(sample()));
  // The HTML file is left alone; only the text body is expected to change.
  write("reset_password.txt", "changed {{.AppName}}");
  auto p = r.RenderResetPassword(sample());
  ASSERT_TRUE(p) << p.error().text();
  EXPECT_EQ(p->textBody, "changed Halvora");
}

}  // namespace
}  // namespace halvora::mailer
