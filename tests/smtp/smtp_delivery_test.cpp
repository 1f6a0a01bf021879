// Deliveries through the SMTP transport to real SMTP server processes (tests/smtp/peer.py),
// started with their throwaway CA by tests/smtp/peer.sh.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "lib/mail/smtp_client.h"
#include "src/mailer/smtp.h"
#include "tests/smtp/peer_fixture.h"

namespace halvora::mailer {
namespace {

namespace fs = std::filesystem;
using smtp_peer::PeerTest;
using smtp_peer::Record;

// Each test aims a mailer at one named peer, sends, and then compares two views of the attempt:
// the status Send returned and the records the peer wrote. Failure tests need both, since an error
// alone does not show how far the dialogue got before it stopped. The inherited SetUp empties the
// record directory once per test, so loops that count records per case must empty it again at the
// top of each pass.
class SMTPDeliveryTest : public PeerTest {
 protected:
  // `host` and `peer` are independent: the host is what the mailer connects to and what a
  // certificate is checked against, while the peer name just picks the port. A name absent from
  // the ports file makes at() throw, so a misspelt peer fails the test instead of dialling port 0.
  // Without `with_auth` the username and password keep their defaults.
  config::Config config(const std::string& host, const std::string& peer, bool with_auth) {
    config::Config cfg;
    cfg.Env = "prod";
    cfg.SMTP.Host = host;
    cfg.SMTP.Port = ports_.at(peer);
    cfg.SMTP.From = "noreply@halvora.test";
    cfg.SMTP.FromName = "Halvora";
    if (with_auth) {
      cfg.SMTP.Username = "halvora";
      cfg.SMTP.Password = "s3cret pass";
    }
    return cfg;
  }

  // Uses EXPECT because ASSERT returns from the function without a value, which does not compile
  // here. The returned pointer may be used as a temporary: it lives until the end of the full
  // expression, so `mailer(...)->Send(...)` is valid.
  std::shared_ptr<SMTPMailer> mailer(const config::Config& cfg, SmtpOptions opts = {}) {
    auto m = NewSMTPMailer(cfg, std::move(opts));
    EXPECT_TRUE(m) << m.error().text();
    return *m;
  }
};

// A constant clock lets the exact-delivery test call buildMessage a second time and get the same
// bytes Send produced, wherever the message depends on the time.
core::Instant fixed_clock() {
  return core::Instant(std::chrono::nanoseconds(1766198400000000001));
}

TEST_F(SMTPDeliveryTest, StartTLSWithAuthDeliversTheMessageExactlyAsBuilt) {
  // A text body with bare LFs and leading dots, and an 8-bit HTML body.
  const std::string text = "Ciao,\n.hidden line\n..two dots\nfine.\n";
  // Mixes a UTF-8 character, an existing CR LF and a dot right after it: the CR must not be
  // doubled, and the dot must survive SMTP's dot-stuffing.
  const std::string html = "<p>Perch\xc3\xa9 no?</p>\r\n.<b>dot</b>";
  // The same peer is reached by name and by IP literal, so its certificate has to be accepted for
  // both forms.
  for (const char* host : {"localhost", "127.0.0.1"}) {
    SCOPED_TRACE(host);
    for (const auto& e : fs::directory_iterator(out_)) fs::remove(e.path());
    auto m = mailer(config(host, "tls", true), SmtpOptions{.clock = fixed_clock});
    auto st = m->Send(core::Cancellation(), "anna@example.com", "Verify your email", html, text);
    ASSERT_TRUE(st) << st.error().text();

    auto auths = records("auth");
    ASSERT_EQ(auths.size(), 1u);
    EXPECT_EQ(auths[0].fields["mechanism"], "PLAIN");
    EXPECT_EQ(auths[0].fields["tls"], "yes");
    EXPECT_EQ(auths[0].fields["ok"], "yes");

    auto mails = records("mail");
    ASSERT_EQ(mails.size(), 1u);
    Record& r = mails[0];
    EXPECT_EQ(r.fields["tls"], "yes");
    EXPECT_EQ(r.fields["auth"], "halvora");
    EXPECT_EQ(r.fields["mail_from"], "noreply@halvora.test");
    // Both addresses are plain ASCII, so SMTPUTF8 appears because this peer offers it, not because
    // a mailbox needs it.
    EXPECT_EQ(r.fields["mail_options"], "BODY=8BITMIME SMTPUTF8");
    EXPECT_EQ(r.fields["rcpt"], "anna@example.com");

    // The server receives the built message with every bare LF made CR LF.
    std::string want;
    // Looks back at `want`, not at the source: "a\nb" becomes "a\r\nb", while "a\r\nb" passes
    // through unchanged. The empty() test keeps back() from being called on an empty string when
    // the first character is LF.
    for (char c : m->buildMessage("anna@example.com", "Verify your email", html, text)) {
      if (c == '\n' && (want.empty() || want.back() != '\r')) want.push_back('\r');
      want.push_back(c);
    }
    EXPECT_EQ(r.body, want);
    // The comparison above would still hold if buildMessage itself altered the text, so this
    // checks the dotted lines literally.
    EXPECT_NE(r.body.find("\r\n.hidden line\r\n..two dots\r\n"), std::string::npos);
  }
}

TEST_F(SMTPDeliveryTest, ConcurrentDeliveriesShareOneTransport) {
  // Request workers send through the one transport at the same time.
  auto m = mailer(config("localhost", "tls", true));
  // The recipient number t * kEach + i runs from 0 to 5 * 3 + 2 = 17, giving 18 distinct
  // addresses.
  constexpr int kThreads = 6, kEach = 3;
  std::vector<std::thread> workers;
  std::atomic<int> failures{0};
  for (int t = 0; t < kThreads; ++t) {
    // `t` is captured by value because the loop changes it while workers run; the other captures
    // are references and stay valid because the threads are joined before the test ends.
    workers.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        auto st =
            m->Send(core::Cancellation(), "user" + std::to_string(t * kEach + i) + "@example.com",
                    "s", "<p>h</p>", "t");
        if (!st) ++failures;
      }
    });
  }
  for (auto& w : workers) w.join();
  EXPECT_EQ(failures.load(), 0);
  auto mails = records("mail");
  ASSERT_EQ(mails.size(), static_cast<std::size_t>(kThreads * kEach));
  std::set<std::string> rcpts;
  for (auto& r : mails) {
    EXPECT_EQ(r.fields["tls"], "yes");
    rcpts.insert(r.fields["rcpt"]);
  }
  // Duplicates collapse in the set, so 18 mails with 18 distinct recipients means none was lost,
  // repeated or mixed up between threads.
  EXPECT_EQ(rcpts.size(), static_cast<std::size_t>(kThreads * kEach));
}

// The handshake fails before AUTH, so the configured password is never sent to a server whose
// certificate does not match the host.
TEST_F(SMTPDeliveryTest, CertificateForAnotherNameIsRefused) {
  auto m = mailer(config("127.0.0.2", "tls_other", true));
  auto st = m->Send(core::Cancellation(), "anna@example.com", "s", "h", "t");
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().text().starts_with("smtp: tls handshake: certificate verify failed"))
      << st.error().text();
  EXPECT_NE(st.error().text().find("IP address mismatch"), std::string::npos) << st.error().text();
  EXPECT_TRUE(records("auth").empty());
  EXPECT_TRUE(records("mail").empty());
}

TEST_F(SMTPDeliveryTest, CertificateFromAnUntrustedCAIsRefused) {
  // Without SSL_CERT_FILE only the system's roots are trusted, and they do not know our CA.
  const char* cert_file = std::getenv("SSL_CERT_FILE");
  // Copied into a string because the pointer from getenv may not survive the changes to the
  // environment below.
  const std::string saved = cert_file ? cert_file : "";
  ::unsetenv("SSL_CERT_FILE");
  // The mailer is both built and used while the variable is unset, so the result does not depend
  // on which of the two steps loads the trusted roots.
  auto st = mailer(config("localhost", "tls", true))
                ->Send(core::Cancellation(), "a@x.org", "s", "h", "t");
  ::setenv("SSL_CERT_FILE", saved.c_str(), 1);
  // Asserted after the variable is set again: a failed ASSERT returns at once and would otherwise
  // leave the later tests in this process without their CA.
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().text().find("unable to get local issuer certificate"), std::string::npos)
      << st.error().text();
  EXPECT_TRUE(records("mail").empty());
}

TEST_F(SMTPDeliveryTest, NoPasswordInClearToAnotherHost) {
  // Only the loopback address itself counts as local; 127.0.0.2 stands for another host.
  const std::pair<const char*, const char*> remote[] = {{"127.0.0.2", "plain_remote"}};
  for (const auto& [host, peer] : remote) {
    SCOPED_TRACE(host);
    auto st = mailer(config(host, peer, true))
                  ->Send(core::Cancellation(), "anna@example.com", "s", "h", "t");
    ASSERT_FALSE(st);
    EXPECT_TRUE(core::is(st.error(), mail::kErrSmtpUnencrypted));
    // The exact text shows that this error reaches the caller without a prefix.
    EXPECT_EQ(st.error().text(), "unencrypted connection");
    EXPECT_TRUE(records("auth").empty());
    EXPECT_TRUE(records("mail").empty());
  }
}

TEST_F(SMTPDeliveryTest, ClearTextAuthOnlyToTheLocalHost) {
  // What counts is the address the connection reached, however the host was spelt.
  for (const char* host : {"127.0.0.1", "localhost", "127.1", "LOCALHOST"}) {
    SCOPED_TRACE(host);
    for (const auto& e : fs::directory_iterator(out_)) fs::remove(e.path());
    auto st = mailer(config(host, "plain_local", true))
                  ->Send(core::Cancellation(), "anna@example.com", "s", "h", "t");
    ASSERT_TRUE(st) << st.error().text();
    auto auths = records("auth");
    ASSERT_EQ(auths.size(), 1u);
    EXPECT_EQ(auths[0].fields["tls"], "no");
    EXPECT_EQ(auths[0].fields["ok"], "yes");
    auto mails = records("mail");
    ASSERT_EQ(mails.size(), 1u);
    EXPECT_EQ(mails[0].fields["mail_options"], "BODY=8BITMIME");  // this peer has no SMTPUTF8
  }
}

// "plain_local" accepts AUTH and "noauth" does not offer it; with no username, both must deliver
// without an attempt.
TEST_F(SMTPDeliveryTest, NoUsernameMeansNoAuthCommand) {
  for (const char* peer : {"plain_local", "noauth"}) {
    SCOPED_TRACE(peer);
    for (const auto& e : fs::directory_iterator(out_)) fs::remove(e.path());
    auto st = mailer(config("127.0.0.1", peer, false))
                  ->Send(core::Cancellation(), "a@x.org", "s", "h", "t");
    ASSERT_TRUE(st) << st.error().text();
    EXPECT_TRUE(records("auth").empty());
    auto mails = records("mail");
    ASSERT_EQ(mails.size(), 1u);
    // operator[] yields an empty string for a missing field too, so this holds whether the peer
    // writes an empty value or none.
    EXPECT_EQ(mails[0].fields["auth"], "");
  }
}

// With a username configured, a missing AUTH extension is an error; the mail is not sent
// unauthenticated instead.
TEST_F(SMTPDeliveryTest, ServerWithoutAuthExtension) {
  auto st = mailer(config("127.0.0.1", "noauth", true))
                ->Send(core::Cancellation(), "a@x.org", "s", "h", "t");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "smtp: server doesn't support AUTH");
  EXPECT_TRUE(records("mail").empty());
}

// Credentials are configured here as well, but after HELO there is no extension list to consult,
// so the mail goes out without AUTH, unlike with a server that answers EHLO and omits it.
TEST_F(SMTPDeliveryTest, HeloFallbackSkipsAuth) {
  auto st = mailer(config("127.0.0.1", "helo_only", true))
                ->Send(core::Cancellation(), "a@x.org", "s", "h", "t");
  ASSERT_TRUE(st) << st.error().text();
  EXPECT_TRUE(records("auth").empty());
  auto mails = records("mail");
  ASSERT_EQ(mails.size(), 1u);
  EXPECT_EQ(mails[0].fields["mail_options"], "");  // no extensions after HELO
}

// Covers a refused recipient, a refused password and a server that takes no mail. Each reply
// starts the error text with its code, with no "smtp: " prefix, unlike errors raised by the client
// itself.
TEST_F(SMTPDeliveryTest, ServerRepliesSurfaceWithTheirCode) {
  auto rejected = mailer(config("localhost", "tls", true))
                      ->Send(core::Cancellation(), "nobody@halvora.test", "s", "h", "t");
  ASSERT_FALSE(rejected);
  EXPECT_EQ(rejected.error().text(), "550 5.1.1 <nobody@halvora.test>: Recipient address rejected");
  EXPECT_TRUE(records("mail").empty());

  config::Config bad_password = config("localhost", "tls", true);
  bad_password.SMTP.Password = "wrong";
  auto denied = mailer(bad_password)->Send(core::Cancellation(), "a@x.org", "s", "h", "t");
  ASSERT_FALSE(denied);
  EXPECT_TRUE(denied.error().text().starts_with("535 ")) << denied.error().text();
  EXPECT_TRUE(records("mail").empty());

  auto refused = mailer(config("127.0.0.1", "busy", false))
                     ->Send(core::Cancellation(), "a@x.org", "s", "h", "t");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "554 5.3.2 halvora-test-peer is not accepting mail");
}

// The last case is 250 letters plus the six bytes of "@x.org", 256 in all and so over the limit of
// 254.
TEST_F(SMTPDeliveryTest, MalformedAddressesNeverReachTheServer) {
  // A ">" would close the path early: what follows would be read as RCPT parameters.
  const std::pair<std::string, std::string> cases[] = {
      {"victim@example.com> NOTIFY=SUCCESS ORCPT=rfc822;attacker",
       "smtp: recipient: invalid mailbox: character \">\" in the domain"},
      {"victim@example.com>", "smtp: recipient: invalid mailbox: character \">\" in the domain"},
      {"a b@example.com",
       "smtp: recipient: invalid mailbox: character \" \" outside a quoted local part"},
      {"a\x1b@example.com", "smtp: recipient: invalid mailbox: control character"},
      {std::string(250, 'a') + "@x.org", "smtp: recipient: invalid mailbox: longer than 254 bytes"},
  };
  auto m = mailer(config("localhost", "tls", true));
  for (const auto& [to, want] : cases) {
    SCOPED_TRACE(to);
    auto st = m->Send(core::Cancellation(), to, "s", "h", "t");
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(), want);
  }
  // The configured sender goes through the same check, and the "sender" prefix tells it apart from
  // a bad recipient.
  config::Config bad_sender = config("localhost", "tls", true);
  bad_sender.SMTP.From = "noreply@halvora.test> RET=FULL";
  auto st = mailer(bad_sender)->Send(core::Cancellation(), "anna@example.com", "s", "h", "t");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "smtp: sender: invalid mailbox: character \">\" in the domain");
  // Refused before connecting: the server saw no connection at all.
  EXPECT_TRUE(records("conn").empty());
  EXPECT_TRUE(records("rcpt").empty());
  EXPECT_TRUE(records("mail").empty());
}

TEST_F(SMTPDeliveryTest, QuotedLocalPartTravelsAsOneMailbox) {
  auto st = mailer(config("localhost", "tls", true))
                ->Send(core::Cancellation(), "\"john doe\"@example.com", "s", "h", "t");
  ASSERT_TRUE(st) << st.error().text();
  auto rcpts = records("rcpt");
  ASSERT_EQ(rcpts.size(), 1u);
  // Compares the raw RCPT argument: the quotes must stay, since a space is accepted inside a
  // quoted local part and refused outside one.
  EXPECT_EQ(rcpts[0].fields["arg"], "TO:<\"john doe\"@example.com>");
  ASSERT_EQ(records("mail").size(), 1u);
}

TEST_F(SMTPDeliveryTest, ForwardingRecipientIsAccepted) {
  auto st = mailer(config("localhost", "tls", true))
                ->Send(core::Cancellation(), "forward@elsewhere.test", "s", "h", "t");
  ASSERT_TRUE(st) << st.error().text();
  auto mails = records("mail");
  ASSERT_EQ(mails.size(), 1u);
  EXPECT_EQ(mails[0].fields["rcpt"], "forward@elsewhere.test");
}

TEST_F(SMTPDeliveryTest, DeadlineEndsADialogueWithASilentServer) {
  // The limit comes from the transport's own option, not from the caller's Cancellation, hence
  // kErrSmtpTimeout and not the context's deadline error.
  auto m = mailer(config("127.0.0.1", "silent", false),
                  SmtpOptions{.dialogue_deadline = std::chrono::milliseconds(300)});
  auto st = m->Send(core::Cancellation(), "a@x.org", "s", "h", "t");
  ASSERT_FALSE(st);
  EXPECT_TRUE(core::is(st.error(), mail::kErrSmtpTimeout)) << st.error().text();
}

TEST_F(SMTPDeliveryTest, ContextEndedDuringDeliveryReportsTheContext) {
  // The clock reads "before the deadline" for the first check and "after" for the second.
  core::Instant t0(std::chrono::seconds(1000));
  int reads = 0;
  core::Cancellation ctx = core::Cancellation::with_deadline(t0, [&] {
    // Against a deadline of 1000 s the first read gives 999 s and every later one 1001 s. The test
    // therefore relies on a single clock read before the mail is accepted; another check during
    // the dialogue could end it early and leave no mail.
    return reads++ == 0 ? t0 - std::chrono::seconds(1) : t0 + std::chrono::seconds(1);
  });
  auto st = mailer(config("localhost", "tls", true))->Send(ctx, "a@x.org", "s", "h", "t");
  ASSERT_FALSE(st);
  // An error from Send does not prove that nothing was delivered: here the peer has the mail, so a
  // caller that retries could send it twice.
  EXPECT_TRUE(core::is(st.error(), core::kErrContextDeadlineExceeded));
  EXPECT_EQ(records("mail").size(), 1u);  // the server did accept the mail
}

}  // namespace
}  // namespace halvora::mailer
