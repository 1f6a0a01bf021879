/*
 * Checks the mail transports without a mail server: the exact text of a built message, the
 * settings NewSMTPMailer refuses, the transport NewMailer picks, and the ways Send fails. A fixed
 * clock makes the message text repeatable. The Send tests point at a loopback port with no
 * listener, so the kind of error shows whether Send got as far as the network.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "lib/core/testing/temp_dir.h"
#include "lib/mail/smtp_client.h"
#include "src/mailer/mailer.h"
#include "src/mailer/sink.h"
#include "src/mailer/smtp.h"

namespace halvora::mailer {
namespace {

// The message boundary is "mixed-" followed by this nanosecond count, so a change here must also
// be made in the expected text of GoldenLayout.
core::Instant fixed_instant() {
  return core::Instant(std::chrono::nanoseconds(1766198400123456789LL));
}

// Settings that NewSMTPMailer accepts even with an empty fromName; tests then spoil or replace
// single fields.
config::Config smtp_config(std::string fromName) {
  config::Config cfg;
  cfg.Env = "prod";
  cfg.SMTP.Host = "mail.example.org";
  cfg.SMTP.Port = 587;
  cfg.SMTP.From = "noreply@halvora.test";
  cfg.SMTP.FromName = std::move(fromName);
  return cfg;
}

TEST(BuildMessage, GoldenLayout) {
  auto m = NewSMTPMailer(smtp_config("Halvora"), SmtpOptions{.clock = fixed_instant});
  ASSERT_TRUE(m) << m.error().text();
  const std::string got =
      (*m)->buildMessage("anna rossi@example.com", "Verify your email", "<p>Ciao</p>", "Ciao\n");
  // The space in "anna rossi" is not allowed in a dot-atom, so the local part comes out quoted.
  // The text body keeps its own "\n" and the builder adds "\r\n" after it, which gives
  // "Ciao\n\r\n".
  const std::string want =
      "From: \"Halvora\" <noreply@halvora.test>\r\n"
      "To: <\"anna rossi\"@example.com>\r\n"
      "Subject: Verify your email\r\n"
      "MIME-Version: 1.0\r\n"
      "Content-Type: multipart/alternative; boundary=\"mixed-1766198400123456789\"\r\n"
      "\r\n"
      "--mixed-1766198400123456789\r\n"
      "Content-Type: text/plain; charset=UTF-8\r\n"
      "\r\n"
      "Ciao\n\r\n"
      "--mixed-1766198400123456789\r\n"
      "Content-Type: text/html; charset=UTF-8\r\n"
      "\r\n"
      "<p>Ciao</p>\r\n"
      "--mixed-1766198400123456789--\r\n";
  EXPECT_EQ(got, want);
}

TEST(BuildMessage, SenderWithoutNameAndEncodedName) {
  auto plain = NewSMTPMailer(smtp_config(""), SmtpOptions{.clock = fixed_instant});
  ASSERT_TRUE(plain);
  EXPECT_TRUE((*plain)
                  ->buildMessage("a@x", "s", "", "")
                  .starts_with("From: <noreply@halvora.test>\r\nTo: <a@x>\r\n"));

  // The last letter is the two UTF-8 bytes C3 A5, and each becomes one "=XX" group in the encoded
  // word.
  auto accented = NewSMTPMailer(smtp_config("Halvor\xc3\xa5"), SmtpOptions{.clock = fixed_instant});
  ASSERT_TRUE(accented);
  EXPECT_TRUE((*accented)
                  ->buildMessage("a@x", "s", "", "")
                  .starts_with("From: =?utf-8?q?Halvor=C3=A5?= <noreply@halvora.test>\r\n"));
}

TEST(NewSMTPMailer, ChecksSettingsInOrder) {
  // Each row leaves later settings wrong too, where it can, so the text shows which check runs
  // first: the first row has a blank host, port 0 and no sender, and the host is reported. Blanks
  // count as empty, and the port is signed so that -25 can be refused.
  struct Case {
    std::string host;
    std::int64_t port;
    std::string from;
    const char* want;
  } cases[] = {
      {"  ", 0, "", "smtp host is required"},
      {"h", 0, "", "smtp port must be > 0"},
      {"h", -25, "a@x", "smtp port must be > 0"},
      {"h", 25, " \t", "smtp from is required"},
  };
  for (const auto& c : cases) {
    config::Config cfg;
    cfg.SMTP.Host = c.host;
    cfg.SMTP.Port = c.port;
    cfg.SMTP.From = c.from;
    auto m = NewSMTPMailer(cfg);
    ASSERT_FALSE(m) << c.want;
    EXPECT_EQ(m.error().text(), c.want);
  }
  EXPECT_TRUE(NewSMTPMailer(smtp_config("")));
}

// Gives each test a path, dir_, that is missing at the start, so that its presence afterwards
// shows whether a sink was built.
class NewMailerTest : public ::testing::Test {
 protected:
  // dir_ itself does not exist yet.
  void SetUp() override {
    ASSERT_FALSE(tmp_.error()) << tmp_.error().message();
    dir_ = tmp_.path() / "mail";
  }
  core::testing::TempDir tmp_{"newmailer"};
  std::filesystem::path dir_;
};

TEST_F(NewMailerTest, DevelopSelectsSinkEvenWithSMTPSettings) {
  config::Config cfg = smtp_config("Halvora");
  cfg.Env = "develop";
  // None of the three folders exists, so the sink has to create the whole chain and not just the
  // last one.
  cfg.EmailSinkDir = (dir_ / "nested" / "sink").string();
  auto m = NewMailer(cfg);
  ASSERT_TRUE(m) << m.error().text();
  EXPECT_NE(dynamic_cast<const SinkMailer*>(m->get()), nullptr);
  EXPECT_TRUE(std::filesystem::is_directory(cfg.EmailSinkDir));
}

TEST_F(NewMailerTest, OtherEnvironmentsSelectSMTPAndCreateNoSink) {
  // "Develop" shows that the comparison is case-sensitive, and the empty string that SMTP is the
  // fallback.
  for (const char* env : {"prod", "Develop", ""}) {
    config::Config cfg = smtp_config("Halvora");
    cfg.Env = env;
    cfg.EmailSinkDir = dir_.string();
    auto m = NewMailer(cfg);
    ASSERT_TRUE(m) << env;
    EXPECT_NE(dynamic_cast<const SMTPMailer*>(m->get()), nullptr) << env;
    // A sink creates its folder on construction, so a missing folder means none was built, even
    // for a moment.
    EXPECT_FALSE(std::filesystem::exists(dir_)) << env;
  }
  // The transport's own error must come through NewMailer with no prefix added.
  config::Config bad = smtp_config("");
  bad.SMTP.Host = "";
  auto m = NewMailer(bad);
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().text(), "smtp host is required");
}

TEST(SMTPSend, LineBreaksNeverReachTheWire) {
  // Port 9 on the loopback has no listener: reaching the network would give a connect error.
  config::Config cfg = smtp_config("");
  cfg.SMTP.Host = "127.0.0.1";
  cfg.SMTP.Port = 9;
  auto m = NewSMTPMailer(cfg);
  ASSERT_TRUE(m);
  // A CR LF pair inside the address, a lone LF at its end and a lone CR in the middle: each is
  // refused by itself.
  for (const char* to : {"a@x\r\nRCPT TO:<b@y>", "a@x\n", "a\r@x"}) {
    auto st = (*m)->Send(core::Cancellation(), to, "s", "h", "t");
    ASSERT_FALSE(st);
    EXPECT_TRUE(core::is(st.error(), mail::kErrSmtpLineBreak)) << st.error().text();
  }
  // Construction only asks that the sender is not blank, so this address is accepted there and
  // refused in Send.
  cfg.SMTP.From = "evil@x\r\nDATA";
  auto bad_from = NewSMTPMailer(cfg);
  ASSERT_TRUE(bad_from);
  auto st = (*bad_from)->Send(core::Cancellation(), "a@x", "s", "h", "t");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "smtp: A line must not contain CR or LF");
}

TEST(SMTPSend, EndedContextSendsNothing) {
  config::Config cfg = smtp_config("");
  cfg.SMTP.Host = "127.0.0.1";
  cfg.SMTP.Port = 9;
  auto m = NewSMTPMailer(cfg);
  ASSERT_TRUE(m);
  core::Cancellation ctx = core::Cancellation::with_cancel();
  ctx.cancel();
  auto st = (*m)->Send(ctx, "a@x", "s", "h", "t");
  ASSERT_FALSE(st);
  // A connect error here would mean that Send had dialled before looking at the context.
  EXPECT_TRUE(core::is(st.error(), core::kErrContextCanceled));
}

TEST(SMTPSend, ConnectionErrorNamesTheAddress) {
  config::Config cfg = smtp_config("");
  cfg.SMTP.Host = "127.0.0.1";
  cfg.SMTP.Port = 9;
  auto m = NewSMTPMailer(cfg);
  ASSERT_TRUE(m);
  auto st = (*m)->Send(core::Cancellation(), "a@x", "s", "h", "t");
  ASSERT_FALSE(st);
  // The ending is the system's wording for ECONNREFUSED, so the test needs port 9 to be free on
  // the machine that runs it.
  EXPECT_EQ(st.error().text(), "dial tcp 127.0.0.1:9: Connection refused");
}

}  // namespace
}  // namespace halvora::mailer
