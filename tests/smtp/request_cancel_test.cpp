// Sign-up and forgot-password through the whole site over real sockets, mailing to the SMTP
// peers of tests/smtp/peer.py: a visitor who hangs up while the mail waits on a silent server
// ends that dialogue long before its 30-second deadline; a visitor who stays gets the mail.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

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

TEST_F(RequestCancelTest, VisitorWhoHangsUpEndsTheMailDialogue) {
  auto site = site_mailing_to("stall_reply");
  const std::string email = "gone@example.com";
  struct Case {
    const char* name;
    std::string request;
    std::function<void()> arrange;
    std::function<void()> check;  // what the mail failure leaves behind
  };
  const Case cases[] = {
      {"sign-up", post("/signup", form({{"email", email}, {"password", "pw-1"}})), [] {},
       [&] {
         // The account and its token stay, unverified, as after any failed verification mail.
         const std::string id = site->user_id(email);
         ASSERT_FALSE(id.empty());
         EXPECT_TRUE(
             has_row(*site, "SELECT id FROM users WHERE id = ? AND NOT email_verified", id));
         EXPECT_TRUE(
             has_row(*site, "SELECT id FROM email_verification_tokens WHERE user_id = ?", id));
         // A second sign-up finds the address taken (and sends nothing).
         Browser b(site->port());
         auto again = b.post("/signup", form({{"email", email}, {"password", "pw-1"}}));
         ASSERT_TRUE(again);
         EXPECT_EQ(again->status, 200);
         EXPECT_EQ(probe(again->body, "err"), "Email gia registrata");
       }},
      {"forgot-password", post("/forgot-password", form({{"email", email}})),
       [&] {
         auto st =
             site->db().exec("UPDATE users SET email_verified = ? WHERE email = ?", {true, email});
         ASSERT_TRUE(st) << st.error().text();
       },
       [&] {
         EXPECT_TRUE(has_row(*site, "SELECT id FROM password_reset_tokens WHERE user_id = ?",
                             site->user_id(email)));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    clear_records();
    c.arrange();
    {
      Client visitor(site->port());
      ASSERT_TRUE(visitor.connected());
      ASSERT_TRUE(visitor.send_raw(c.request));
      // The mailer is now waiting on the silent peer; the visitor gives up.
      ASSERT_TRUE(peer_recorded("stall", "stall_reply"));
    }
    // Bounded by half the dialogue's deadline: the peer sees the hang-up well before that.
    EXPECT_TRUE(peer_recorded("gone", "stall_reply"))
        << "the mail dialogue outlived the visitor's connection";
    EXPECT_TRUE(records("mail").empty());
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
