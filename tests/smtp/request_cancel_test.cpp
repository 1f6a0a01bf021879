// Sign-up and forgot-password through the whole site over real sockets, mailing to the SMTP
// peers of tests/smtp/peer.py: the request's cancellation reaches the mailer, so a visitor who
// has hung up by the time the mail is due opens no SMTP dialogue at all; a visitor who stays
// gets the mail.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "src/config/config.h"
#include "tests/e2e/http_client.h"
#include "tests/e2e/site_fixture.h"
#include "tests/smtp/peer_fixture.h"

namespace halvora::e2e {
namespace {

class RequestCancelTest : public smtp_peer::PeerTest {
 protected:
  // The site in production mode, mailing through the peer `peer` (no TLS, no AUTH).
  std::unique_ptr<ScratchSite> site_mailing_to(const std::string& peer) {
    config::Config cfg = site_config();
    cfg.Env = "prod";
    cfg.SeedEnabled = false;
    cfg.SMTP.Host = "127.0.0.1";
    cfg.SMTP.Port = ports_.at(peer);
    cfg.SMTP.From = "noreply@halvora.test";
    return std::make_unique<ScratchSite>("request-cancel", Templates::kProbe, cfg);
  }

  static std::string post(std::string_view path, std::string_view body) {
    return std::string("POST ") + std::string(path) +
           " HTTP/1.1\r\nHost: 127.0.0.1\r\n"
           "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + std::string(body);
  }

  static bool has_row(ScratchSite& site, const std::string& sql, const std::string& user_id) {
    auto row = site.db().first(sql, {user_id});
    return row && *row;
  }
};

TEST_F(RequestCancelTest, VisitorWhoHasHungUpGetsNoMailDialogue) {
  auto site = site_mailing_to("noauth");
  const std::string email = "gone@example.com";
  struct Case {
    const char* name;
    std::string request;
    const char* row;  // what the handler writes just before the mail is due
    std::function<void()> arrange;
    std::function<void()> check;  // what the mail failure leaves behind
  };
  const Case cases[] = {
      {"sign-up", post("/signup", form({{"email", email}, {"password", "pw-1"}})),
       "SELECT id FROM email_verification_tokens WHERE user_id = ?", [] {},
       [&] {
         // The account and its token stay, unverified, as after any failed verification mail.
         const std::string id = site->user_id(email);
         EXPECT_TRUE(
             has_row(*site, "SELECT id FROM users WHERE id = ? AND NOT email_verified", id));
         // A second sign-up finds the address taken (and sends nothing).
         Browser b(site->port());
         auto again = b.post("/signup", form({{"email", email}, {"password", "pw-1"}}));
         ASSERT_TRUE(again);
         EXPECT_EQ(again->status, 200);
         EXPECT_EQ(probe(again->body, "err"), "Email gia registrata");
       }},
      {"forgot-password", post("/forgot-password", form({{"email", email}})),
       "SELECT id FROM password_reset_tokens WHERE user_id = ?",
       [&] {
         auto st =
             site->db().exec("UPDATE users SET email_verified = ? WHERE email = ?", {true, email});
         ASSERT_TRUE(st) << st.error().text();
       },
       [] {}},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    clear_records();
    c.arrange();
    {
      // The visitor hangs up at once; the handler hashes, writes its rows and only then asks
      // for the mail, long after the hang-up has arrived.
      Client visitor(site->port());
      ASSERT_TRUE(visitor.connected());
      ASSERT_TRUE(visitor.send_raw(c.request));
    }
    bool written = false;
    for (int i = 0; i < 1500 && !written; ++i) {  // bounded: 15 s in 10 ms steps
      const std::string id = site->user_id(email);
      written = !id.empty() && has_row(*site, c.row, id);
      if (!written) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(written) << "the handler never wrote its rows";
    // A visitor who stays signs up next: that handler's own hashing outlasts what is left of
    // the first one, so once its mail has come the first handler has long decided.
    const std::string stays = "stays" + std::to_string(++n) + "@example.com";
    Browser b(site->port());
    auto reply = b.post("/signup", form({{"email", stays}, {"password", "pw-2"}}));
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 302);
    const auto mails = records("mail");
    ASSERT_EQ(mails.size(), 1u);
    EXPECT_EQ(mails[0].fields.at("rcpt"), stays);
    EXPECT_EQ(records("conn").size(), 1u) << "a dialogue was opened for the visitor who left";
    c.check();
  }
}

TEST_F(RequestCancelTest, VisitorWhoStaysGetsTheMail) {
  auto site = site_mailing_to("noauth");
  Browser visitor(site->port());
  auto reply = visitor.post("/signup", form({{"email", "stays@example.com"}, {"password", "pw"}}));
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 302);
  EXPECT_EQ(reply->header("Location"), "/verify-notice");
  auto mails = records("mail");
  ASSERT_EQ(mails.size(), 1u);
  EXPECT_EQ(mails[0].fields["rcpt"], "stays@example.com");
  EXPECT_NE(mails[0].body.find("/verify-email?token="), std::string::npos);
}

}  // namespace
}  // namespace halvora::e2e
