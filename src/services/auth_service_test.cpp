/*
 * Exercises the account service from outside, against real repositories on both database backends,
 * with mail written to a directory where the tests can read it back. The fixture owns the
 * configuration, the mail directory and a clock that the tests move by hand; a token is obtained
 * as a user would get it, from the link in the newest mail. Most checks pair the returned error
 * with what was left in the tables and in the mail directory. Races are run with threads released
 * together, and the text helpers are checked from tables without a database.
 */
#include "src/services/auth_service.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <latch>
#include <regex>
#include <thread>

#include "lib/core/text.h"
#include "src/services/auth_service_internal.h"
#include "src/services/service_fixture.h"

namespace halvora::services {
namespace {

using detail::normalizeEmail;
using detail::supportedLanguages;

namespace fs = std::filesystem;
using testing::ServiceDBTest;
using testing::sunk_mails;

// A fixed start, so that expiry times can be tested to the second whatever the real time is.
const core::Instant kT0 = core::Instant(std::chrono::seconds(1797735187));

class AuthServiceTest : public ServiceDBTest {
 protected:
  void SetUp() override {
    ServiceDBTest::SetUp();
    // A skip or a fatal failure in the base SetUp leaves that function alone and returns here, so
    // it has to be checked before root_ is used.
    if (IsSkipped() || HasFatalFailure()) return;
    sink_ = root_ / "sink";
    cfg_ = std::make_shared<config::Config>();
    cfg_->AppName = "Halvora";
    // With this environment and a sink directory, mails end up as files; the transport tests
    // switch to "prod" to reach the SMTP code.
    cfg_->Env = "develop";
    cfg_->BaseURL = "http://localhost:8080";
    cfg_->EmailSinkDir = sink_.string();
  }

  std::shared_ptr<const AuthService> service(AuthServiceOptions opts = {}) {
    // The lambda reads now_ at each call, so a test can move the clock of a service that is
    // already built. It holds the fixture's this pointer, so the service must not outlive the
    // test.
    if (!opts.nowFn) opts.nowFn = [this] { return now_; };
    // The service shares cfg_ with the fixture. Tests that need other settings change cfg_ before
    // they call this helper.
    auto svc = NewAuthService(db_, cfg_, std::move(opts));
    EXPECT_TRUE(svc) << svc.error().text();
    return svc ? *svc : nullptr;
  }

  // The token of the link in the newest mail's text body.
  std::string last_token() {
    // Mails come oldest first, so back() is the newest.
    auto mails = sunk_mails(sink_);
    if (mails.empty()) return "";
    std::smatch m;
    const std::string& text = mails.back().text;
    // The match stops at the first character outside the class, for example the "|" in the
    // template of LinksAndTemplateData. Without a match the result is empty, which the service
    // then refuses as a token.
    if (!std::regex_search(text, m, std::regex("token=([A-Za-z0-9_-]+)"))) return "";
    // m points into the text held by mails; the conversion to a string copies the token before
    // mails goes away.
    return m[1];
  }

  // Signs `email` up, verifies it and asks for a reset: the reset token.
  std::string reset_token(const AuthService& svc, const std::string& email,
                          const std::string& password) {
    EXPECT_TRUE(svc.Signup(core::Cancellation(), email, password));
    // The token has to be read now: the reset mail sent next becomes the newest one.
    EXPECT_TRUE(svc.VerifyEmail(last_token()));
    EXPECT_TRUE(svc.ForgotPassword(core::Cancellation(), email));
    return last_token();
  }

  models::User user(const std::string& email) {
    auto u = repo::NewUserRepo(db_).FindByEmail(email);
    EXPECT_TRUE(u && *u) << email;
    // A missing user is already reported above; the empty one lets the test go on without
    // dereferencing nothing.
    return u && *u ? **u : models::User{};
  }

  std::shared_ptr<config::Config> cfg_;
  fs::path sink_;
  core::Instant now_ = kT0;
};

void expect_error(const core::Status& st, const core::Error& want) {
  // The assertion leaves this helper alone, not the calling test. It has to be fatal here because
  // a success has no error for the next line to read.
  ASSERT_FALSE(st) << "expected " << want.text();
  EXPECT_TRUE(core::is(st.error(), want)) << st.error().text();
}

// The same check for calls that return a value; a Status argument picks the non-template overload
// above.
template <typename T>
void expect_error(const core::Result<T>& r, const core::Error& want) {
  ASSERT_FALSE(r) << "expected " << want.text();
  EXPECT_TRUE(core::is(r.error(), want)) << r.error().text();
}

TEST_P(AuthServiceTest, SignupVerifyLoginForgotResetJourney) {
  auto svc = service();
  // The outer blanks are part of the password, and the login without them must fail further down.
  const std::string password = "  correct horse  ";
  ASSERT_TRUE(svc->Signup(core::Cancellation(), "  Anna.Rossi@Example.COM\t", password));

  // Found under the lower-cased, trimmed form, which shows that Signup stored the normalised
  // address.
  models::User u = user("anna.rossi@example.com");
  EXPECT_EQ(u.Role, "user");
  EXPECT_FALSE(u.EmailVerified);
  EXPECT_EQ(u.Name, "");
  EXPECT_NE(u.PasswordHash, password);

  auto mails = sunk_mails(sink_);
  ASSERT_EQ(mails.size(), 1u);
  EXPECT_TRUE(mails[0].eml.starts_with("Subject: Verify your email\nTo: anna.rossi@example.com\n"));
  const std::string verify = last_token();
  // Also catches the empty string that last_token returns when the mail holds no link.
  ASSERT_EQ(verify.size(), 43u);
  EXPECT_NE(mails[0].text.find("http://localhost:8080/verify-email?token=" + verify),
            std::string::npos);

  // The account is still unverified here, so these two lines fix the order of the checks: a wrong
  // password hides that state and the right one reveals it.
  expect_error(svc->Login("anna.rossi@example.com", "wrong"), ErrInvalidCredentials);
  expect_error(svc->Login("anna.rossi@example.com", password), ErrEmailNotVerified);
  // No verified account, no reset mail.
  ASSERT_TRUE(svc->ForgotPassword(core::Cancellation(), "anna.rossi@example.com"));
  EXPECT_EQ(sunk_mails(sink_).size(), 1u);

  ASSERT_TRUE(svc->VerifyEmail(verify));
  expect_error(svc->VerifyEmail(verify), ErrInvalidOrExpiredToken);

  // The password is used exactly as given, blanks included.
  expect_error(svc->Login("anna.rossi@example.com", "correct horse"), ErrInvalidCredentials);
  // Set before the login, so that the returned user has a preference differing from the default to
  // show.
  ASSERT_TRUE(svc->UpdateUserTheme(u.ID, "dark"));
  auto logged = svc->Login(" ANNA.ROSSI@example.com ", password);
  ASSERT_TRUE(logged) << logged.error().text();
  EXPECT_EQ(logged->ID, u.ID);
  EXPECT_TRUE(logged->Properties.Dark);  // the user comes with its preferences

  ASSERT_TRUE(svc->ForgotPassword(core::Cancellation(), "Anna.Rossi@EXAMPLE.com"));
  mails = sunk_mails(sink_);
  ASSERT_EQ(mails.size(), 2u);
  EXPECT_TRUE(
      mails[1].eml.starts_with("Subject: Reset your password\nTo: anna.rossi@example.com\n"));
  const std::string reset = last_token();
  EXPECT_NE(mails[1].text.find("http://localhost:8080/reset-password?token=" + reset),
            std::string::npos);

  ASSERT_TRUE(svc->ResetPassword(reset, "new secret"));
  // The password is valid, so the refusal comes from the token having been used up by the line
  // before.
  expect_error(svc->ResetPassword(reset, "another"), ErrInvalidOrExpiredToken);
  expect_error(svc->Login("anna.rossi@example.com", password), ErrInvalidCredentials);
  ASSERT_TRUE(svc->Login("anna.rossi@example.com", "new secret"));
  // A reset replaces the password and leaves the verified state alone.
  EXPECT_TRUE(user("anna.rossi@example.com").EmailVerified);
}

TEST_P(AuthServiceTest, SignupRefusals) {
  auto svc = service();
  struct Case {
    // The bytes c2 a0 are a no-break space in UTF-8: an address made of Unicode blanks counts as
    // empty too.
    std::string email, password;
  } blanks[] = {{"", "pw"}, {" \t\xc2\xa0", "pw"}, {"a@x.org", ""}, {"a@x.org", " \t\n"}};
  for (const auto& c : blanks) {
    expect_error(svc->Signup(core::Cancellation(), c.email, c.password), ErrInvalidCredentials);
  }
  // The hashing limit is passed on as it is, before anything is written.
  auto too_long = svc->Signup(core::Cancellation(), "a@x.org", std::string(73, 'p'));
  ASSERT_FALSE(too_long);
  EXPECT_EQ(too_long.error().text(), "bcrypt: password length exceeds 72 bytes");
  // Covers the blank cases above as well: none of the refused sign-ups has left a row.
  EXPECT_EQ(count("users"), 0);
  EXPECT_TRUE(sunk_mails(sink_).empty());

  ASSERT_TRUE(svc->Signup(core::Cancellation(), "a@x.org", "pw"));
  // Also while the first account is unverified, and in any capitalisation.
  expect_error(svc->Signup(core::Cancellation(), "A@X.org", "other"), ErrEmailAlreadyExists);
  EXPECT_EQ(count("users"), 1);
  EXPECT_EQ(sunk_mails(sink_).size(), 1u);
}

TEST_P(AuthServiceTest, SignupAcceptsOnlyAddressesMailCanGoTo) {
  auto svc = service();
  // 64 + 1 + 189 = 254 bytes: the longest mailbox; one more byte is too long.
  const std::string domain =
      std::string(63, 'd') + "." + std::string(63, 'e') + "." + std::string(59, 'f') + ".o";
  const std::string longest = std::string(64, 'l') + "@" + domain;
  // The domain is 63 + 1 + 63 + 1 + 59 + 2 = 189 bytes, each label within the 63 that DNS allows,
  // so the total length is what the "too_long" row exceeds.
  ASSERT_EQ(longest.size(), 254u);
  // Refused rows hold what would break an SMTP command or mislead a reader of the address, such as
  // line breaks, angle brackets and characters that change the text direction. The "nul" row
  // states its length of 9, because a plain literal would be cut at the NUL.
  struct Case {
    const char* label;
    std::string email;
    bool accepted;
  } cases[] = {
      {"esmtp_parameters", "victim@example.com> NOTIFY=SUCCESS ORCPT=rfc822;x@y.org", false},
      {"angle_bracket", "a<b@x.org", false},
      {"closing_bracket", "a>b@x.org", false},
      {"inner_blank", "a b@x.org", false},
      {"line_break", "a\r\nRCPT TO:<b@x.org", false},
      {"nul", std::string("a\0b@x.org", 9), false},
      {"escape", "a\x1b[2Jb@x.org", false},
      {"delete", "a\x7f@x.org", false},
      {"no_at", "just-a-name", false},
      {"right_to_left_override", "rtl\u202egnp.exe@x.org", false},
      {"isolate_in_domain", "a@x\u2067y.org", false},
      {"right_to_left_mark", "a\u200f@x.org", false},
      {"too_long", "l" + longest, false},
      {"longest", longest, true},
      {"plain", "plain@x.org", true},
      {"quoted_blank", "\"john doe\"@x.org", true},
      {"utf8", "jos\xc3\xa9@x.org", true},
  };
  // Counts the accounts made so far, so that a refused row can be checked wherever it stands in
  // the table.
  int accepted = 0;
  for (const auto& c : cases) {
    auto st = svc->Signup(core::Cancellation(), c.email, "pw");
    if (c.accepted) {
      EXPECT_TRUE(st) << c.label << ": " << st.error().text();
      accepted += st ? 1 : 0;
    } else {
      expect_error(st, ErrInvalidCredentials);
      EXPECT_EQ(count("users"), accepted) << c.label << ": no account is written";
    }
  }
  // One mail for each of the four accepted rows: longest, plain, quoted_blank and utf8.
  EXPECT_EQ(sunk_mails(sink_).size(), 4u);
}

TEST_P(AuthServiceTest, UnknownAddressAndWrongPasswordLookTheSame) {
  auto svc = service();
  ASSERT_TRUE(svc->Signup(core::Cancellation(), "a@x.org", "pw"));
  // Verified, so that the wrong password is the one thing that can make the second login fail.
  ASSERT_TRUE(svc->VerifyEmail(last_token()));
  auto unknown = svc->Login("nobody@x.org", "pw");
  auto wrong = svc->Login("a@x.org", "not pw");
  expect_error(unknown, ErrInvalidCredentials);
  expect_error(wrong, ErrInvalidCredentials);
  // The identity was checked above; the text must match as well, since that is what a caller may
  // show.
  EXPECT_EQ(unknown.error().text(), wrong.error().text());
}

TEST_P(AuthServiceTest, LinksAndTemplateData) {
  // Two trailing slashes show that link strips more than one.
  cfg_->BaseURL = "https://halvora.test//";
  fs::create_directories(root_ / "tmpl");
  // Shows each field between bars, so that an unset one is visible as an empty slot.
  const std::string all_fields =
      "{{.AppName}}|{{.BaseURL}}|{{.VerifyURL}}|{{.ResetURL}}|{{.UserEmail}}";
  for (const char* f :
       {"verify_email.html", "verify_email.txt", "reset_password.html", "reset_password.txt"}) {
    // The temporary stream is closed at the end of the statement, so the file is complete before a
    // mail is rendered from it.
    std::ofstream(root_ / "tmpl" / f) << all_fields;
  }
  // The empty nowFn is filled in by service() with the fixture's clock.
  auto svc = service(AuthServiceOptions{.nowFn = {}, .templatesDir = (root_ / "tmpl").string()});
  ASSERT_TRUE(svc->Signup(core::Cancellation(), "a@x.org", "pw"));
  std::string token = last_token();
  // BaseURL appears with both slashes, the link without them, and the "||" before the address is
  // the unset ResetURL.
  EXPECT_EQ(sunk_mails(sink_).back().text,
            "Halvora|https://halvora.test//|https://halvora.test/verify-email?token=" + token +
                "||a@x.org");
  ASSERT_TRUE(svc->VerifyEmail(token));

  ASSERT_TRUE(svc->ForgotPassword(core::Cancellation(), "a@x.org"));
  token = last_token();
  // Now VerifyURL is the empty slot: each mail fills in its own link and no other.
  EXPECT_EQ(sunk_mails(sink_).back().text,
            "Halvora|https://halvora.test//||https://halvora.test/reset-password?token=" + token +
                "|a@x.org");
}

TEST_P(AuthServiceTest, TokensExpireStrictlyAtTheirInstant) {
  auto svc = service();
  ASSERT_TRUE(svc->Signup(core::Cancellation(), "a@x.org", "pw"));
  const std::string verify = last_token();
  // Exactly at the expiry instant the token is refused. The refusal must not delete it, because
  // the same token has to work once the clock is set back by a second.
  now_ = kT0 + std::chrono::hours(24);
  expect_error(svc->VerifyEmail(verify), ErrInvalidOrExpiredToken);
  now_ = kT0 + std::chrono::hours(24) - std::chrono::seconds(1);
  ASSERT_TRUE(svc->VerifyEmail(verify));

  // Back to the start, so that the one-hour life of the reset token is counted from kT0.
  now_ = kT0;
  ASSERT_TRUE(svc->ForgotPassword(core::Cancellation(), "a@x.org"));
  const std::string reset = last_token();
  now_ = kT0 + std::chrono::hours(1);
  expect_error(svc->ResetPassword(reset, "new"), ErrInvalidOrExpiredToken);
  now_ = kT0 + std::chrono::hours(1) - std::chrono::seconds(1);
  ASSERT_TRUE(svc->ResetPassword(reset, "new"));
}

TEST_P(AuthServiceTest, OnlyTheNewestResetLinkWorks) {
  auto svc = service();
  ASSERT_TRUE(svc->Signup(core::Cancellation(), "a@x.org", "pw"));
  ASSERT_TRUE(svc->VerifyEmail(last_token()));
  ASSERT_TRUE(svc->ForgotPassword(core::Cancellation(), "a@x.org"));
  const std::string first = last_token();
  ASSERT_TRUE(svc->ForgotPassword(core::Cancellation(), "a@x.org"));
  const std::string second = last_token();
  ASSERT_NE(first, second);
  // The second request removed the first row, so the older link fails because its row is gone, not
  // because of its age.
  EXPECT_EQ(count("password_reset_tokens"), 1);
  expect_error(svc->ResetPassword(first, "new"), ErrInvalidOrExpiredToken);
  ASSERT_TRUE(svc->ResetPassword(second, "new"));
}

TEST_P(AuthServiceTest, ResetPasswordChecksThePasswordFirstAndKeepsTheTokenOnRefusal) {
  auto svc = service();
  // Both the password and the token are bad here; getting the password error shows which one is
  // looked at first.
  expect_error(svc->ResetPassword("no such token", "  "), ErrInvalidCredentials);
  expect_error(svc->ResetPassword("no such token", "new"), ErrInvalidOrExpiredToken);

  ASSERT_TRUE(svc->Signup(core::Cancellation(), "a@x.org", "pw"));
  ASSERT_TRUE(svc->VerifyEmail(last_token()));
  ASSERT_TRUE(svc->ForgotPassword(core::Cancellation(), "a@x.org"));
  const std::string reset = last_token();
  // The refusal comes from hashing, which runs before the token is deleted. That is why the same
  // token works with 72 bytes right after.
  auto too_long = svc->ResetPassword(reset, std::string(73, 'p'));
  ASSERT_FALSE(too_long);
  EXPECT_EQ(too_long.error().text(), "bcrypt: password length exceeds 72 bytes");
  ASSERT_TRUE(svc->ResetPassword(reset, std::string(72, 'p')));
  ASSERT_TRUE(svc->Login("a@x.org", std::string(72, 'p')));
}

TEST_P(AuthServiceTest, ForgotPasswordIgnoresUnknownAndUnverifiedAddresses) {
  auto svc = service();
  ASSERT_TRUE(svc->Signup(core::Cancellation(), "unverified@x.org", "pw"));
  // The blank addresses end before the lookup, the third finds no account and the last one finds
  // an account that is not verified. All four report success.
  for (const char* email : {"", "   ", "nobody@x.org", "unverified@x.org"}) {
    EXPECT_TRUE(svc->ForgotPassword(core::Cancellation(), email)) << email;
  }
  EXPECT_EQ(count("password_reset_tokens"), 0);
  EXPECT_EQ(sunk_mails(sink_).size(), 1u);  // the verification mail only
}

// Text that is not UTF-8 or holds a NUL cannot be stored: on both backends it matches no
// account, and nothing of it reaches the database.
TEST_P(AuthServiceTest, AddressesThatCannotBeStoredMatchNoAccount) {
  auto svc = service();
  // A real account whose address several cases resemble: a lookup that stopped at the NUL or
  // dropped the broken bytes could find it.
  ASSERT_TRUE(svc->Signup(core::Cancellation(), "known@x.org", "pw"));
  ASSERT_TRUE(svc->VerifyEmail(last_token()));
  // The first literal is split because "b" is a hex digit and would be read as part of the escape
  // \xFF. The lengths 12 and 1 keep the NUL inside the strings.
  const std::string cases[] = {
      "bad\xFF"
      "byte@x.org",                      // a byte that starts no character
      std::string("known@x.org\0", 12),  // a NUL
      std::string("\0", 1),              // a NUL alone
      "known@x.or\xC0\xA7",              // an overlong form
      "\xED\xA0\x80@x.org",              // a surrogate
      "known@x.org\xE2\x82",             // cut short
  };
  for (const std::string& email : cases) {
    // Names the failing case in the output with its control bytes made visible.
    SCOPED_TRACE(core::escape_controls(email));
    expect_error(svc->Signup(core::Cancellation(), email, "pw"), ErrInvalidCredentials);
    expect_error(svc->Login(email, "pw"), ErrInvalidCredentials);
    // Success here means that nothing happened, which the counts after the loop confirm.
    EXPECT_TRUE(svc->ForgotPassword(core::Cancellation(), email));
  }
  EXPECT_EQ(count("users"), 1);
  EXPECT_EQ(count("password_reset_tokens"), 0);
  EXPECT_EQ(sunk_mails(sink_).size(), 1u);  // the verification mail only
}

// Runs `fn(i)` on `n` threads released at the same moment; the results in thread order.
std::vector<core::Status> race(int n, const std::function<core::Status(int)>& fn) {
  // Sized before the threads start, and each thread writes its own element, so no lock is needed
  // and no reallocation can happen.
  std::vector<core::Status> results(static_cast<std::size_t>(n));
  // Each thread counts the latch down and waits; the last one to arrive releases all of them, so
  // starting threads one by one gives none a lead.
  std::latch start(n);
  std::vector<std::thread> threads;
  for (int i = 0; i < n; ++i) {
    // i is captured by value because the loop goes on changing it. The references stay valid
    // because all threads are joined before this function returns.
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      results[static_cast<std::size_t>(i)] = fn(i);
    });
  }
  for (auto& t : threads) t.join();
  return results;
}

// Exactly one success; every other call failed with `lost`.
void expect_one_winner(const std::vector<core::Status>& results, const core::Error& lost) {
  int wins = 0;
  for (const auto& r : results) {
    if (r) {
      ++wins;
    } else {
      EXPECT_TRUE(core::is(r.error(), lost)) << r.error().text();
    }
  }
  // Catches both faults of a race: two winners, and none at all.
  EXPECT_EQ(wins, 1);
}

constexpr int kRacers = 8;

TEST_P(AuthServiceTest, AResetTokenWorksForOneOfManyConcurrentRequests) {
  auto svc = service();
  const std::string token = reset_token(*svc, "a@x.org", "old");
  // Each request brings a different password, so the stored one tells which request wrote it.
  auto results =
      race(kRacers, [&](int i) { return svc->ResetPassword(token, "new-" + std::to_string(i)); });
  expect_one_winner(results, ErrInvalidOrExpiredToken);
  EXPECT_EQ(count("password_reset_tokens"), 0);
  // The stored password is the winner's.
  for (int i = 0; i < kRacers; ++i) {
    const bool winner = static_cast<bool>(results[static_cast<std::size_t>(i)]);
    auto login = svc->Login("a@x.org", "new-" + std::to_string(i));
    // A loser's password must not work, and the winner's must: this would show a losing request
    // that wrote its hash after the winner.
    EXPECT_EQ(static_cast<bool>(login), winner) << i;
  }
}

TEST_P(AuthServiceTest, AVerificationTokenWorksForOneOfManyConcurrentRequests) {
  auto svc = service();
  // Without bcrypt on this path the window is narrow: several rounds make a lost race show.
  for (int round = 0; round < 5; ++round) {
    // A new address for each round, since the account of the round before already exists and its
    // token is used up.
    const std::string email = "u" + std::to_string(round) + "@x.org";
    ASSERT_TRUE(svc->Signup(core::Cancellation(), email, "pw"));
    const std::string token = last_token();
    expect_one_winner(race(kRacers, [&](int) { return svc->VerifyEmail(token); }),
                      ErrInvalidOrExpiredToken);
    EXPECT_TRUE(user(email).EmailVerified);
  }
  // The winning delete of each round must have lasted, so no token is left after five rounds.
  EXPECT_EQ(count("email_verification_tokens"), 0);
}

TEST_P(AuthServiceTest, AFailedPasswordWriteKeepsTheResetToken) {
  auto svc = service();
  const std::string token = reset_token(*svc, "a@x.org", "old");
  // With the users table out of the way the password write fails after the token's delete.
  ASSERT_TRUE(db_->exec("ALTER TABLE users RENAME TO users_away"));
  // The token lookup still works, as it reads another table; the first statement to touch users is
  // the password write, after the delete.
  auto failed = svc->ResetPassword(token, "new");
  ASSERT_TRUE(db_->exec("ALTER TABLE users_away RENAME TO users"));
  ASSERT_FALSE(failed);
  // A token error would mean that the call was refused before the password write, and the rollback
  // would not have been tested.
  EXPECT_FALSE(core::is(failed.error(), ErrInvalidOrExpiredToken)) << failed.error().text();
  EXPECT_EQ(count("password_reset_tokens"), 1) << "the delete is undone with the failed write";
  ASSERT_TRUE(svc->ResetPassword(token, "new"));
  ASSERT_TRUE(svc->Login("a@x.org", "new"));
}

TEST_P(AuthServiceTest, ConcurrentSignupsWithOneAddressCreateOneAccount) {
  auto svc = service();
  // A loser may fail in the first lookup or later at the insert, depending on timing. Either way
  // the caller must see the same error.
  expect_one_winner(
      race(kRacers, [&](int) { return svc->Signup(core::Cancellation(), " Same@X.org ", "pw"); }),
      ErrEmailAlreadyExists);
  EXPECT_EQ(count("users"), 1);
}

TEST_P(AuthServiceTest, PasswordsWithANulByteAreRefusedLikeOverlongOnes) {
  using namespace std::string_literals;
  auto svc = service();
  // The s suffix keeps the full length; passed as a plain literal, the password would end at the
  // leading NUL and be empty.
  auto signup = svc->Signup(core::Cancellation(), "a@x.org", "\0longsecret"s);
  ASSERT_FALSE(signup);
  EXPECT_EQ(signup.error().text(), "bcrypt: password contains a NUL byte");
  EXPECT_EQ(count("users"), 0);

  // The address is still free because the refused sign-up above wrote nothing.
  const std::string reset = reset_token(*svc, "a@x.org", "pw");
  // Cut at the NUL this would be "pw", the right password, so the login must look at the whole
  // text.
  expect_error(svc->Login("a@x.org", "pw\0tail"s), ErrInvalidCredentials);
  auto refused = svc->ResetPassword(reset, "\0longsecret"s);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "bcrypt: password contains a NUL byte");
  // The refused reset has left the old password in force.
  EXPECT_TRUE(svc->Login("a@x.org", "pw"));
  ASSERT_TRUE(svc->ResetPassword(reset, "longsecret")) << "the token stays usable";
  // An empty password would match if a text starting with a NUL had been hashed up to that NUL.
  expect_error(svc->Login("a@x.org", ""), ErrInvalidCredentials);
  EXPECT_TRUE(svc->Login("a@x.org", "longsecret"));
}

// A port on the loopback with nothing listening: a bound socket that never listens.
int closed_port(int& fd) {
  // The caller gets the descriptor and has to close it after use: while the socket is bound, no
  // other process can take the port and start listening on it.
  fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  // The port stays zero from the initialisation, which asks the system to pick a free one.
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  // Reads the address back to learn the chosen port, which arrives in network byte order and is
  // converted below.
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  return ntohs(addr.sin_port);
}

TEST_P(AuthServiceTest, FailingTransportLeavesTheUnverifiedAccount) {
  int fd = -1;
  // Makes the service use SMTP instead of the sink directory. It must be set before service(),
  // which builds the transport.
  cfg_->Env = "prod";
  cfg_->SMTP.Host = "127.0.0.1";
  cfg_->SMTP.Port = closed_port(fd);
  cfg_->SMTP.From = "noreply@halvora.test";
  auto svc = service();
  auto st = svc->Signup(core::Cancellation(), "a@x.org", "pw");
  ::close(fd);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().text().starts_with("send verify email: dial tcp 127.0.0.1:"))
      << st.error().text();
  EXPECT_FALSE(user("a@x.org").EmailVerified);
  // User and token were written before the mail was tried, so both outlast the failed connection.
  EXPECT_EQ(count("email_verification_tokens"), 1);
  expect_error(svc->Signup(core::Cancellation(), "a@x.org", "pw"), ErrEmailAlreadyExists);
}

TEST_P(AuthServiceTest, TemplateErrorSendsNothing) {
  fs::create_directories(root_ / "tmpl");
  std::ofstream(root_ / "tmpl" / "verify_email.html") << "<p>{{.VerifyURL}}</p>";
  // The template data has no Password field, so rendering the text part fails while the HTML part
  // is fine. No half-made mail may go out.
  std::ofstream(root_ / "tmpl" / "verify_email.txt") << "{{.VerifyURL}} {{.Password}}";
  auto svc = service(AuthServiceOptions{.nowFn = {}, .templatesDir = (root_ / "tmpl").string()});
  auto st = svc->Signup(core::Cancellation(), "a@x.org", "pw");
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().text().starts_with("render verify email: template: verify_email.txt:"))
      << st.error().text();
  EXPECT_TRUE(sunk_mails(sink_).empty());
  // Rendering comes after the transaction, so the account stays although the call failed.
  EXPECT_EQ(count("users"), 1);
}

TEST_P(AuthServiceTest, EndedContextIsReportedAsTheMailError) {
  auto svc = service();
  core::Cancellation ctx = core::Cancellation::with_cancel();
  // Cancelled before the call, yet the account steps go through because they do not take the
  // context. The first step that looks at it is the sending, hence the "send" prefix.
  ctx.cancel();
  auto st = svc->Signup(ctx, "a@x.org", "pw");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "send verify email: context canceled");
  // The cause can still be recognised through the prefix that deliver put in front of it.
  EXPECT_TRUE(core::is(st.error(), core::kErrContextCanceled));
}

TEST_P(AuthServiceTest, Preferences) {
  auto svc = service();
  ASSERT_TRUE(svc->Signup(core::Cancellation(), "a@x.org", "pw"));
  const std::string id = user("a@x.org").ID;
  // Reads the user from the database each time, so the checks see what was stored and not what was
  // passed in.
  auto props = [&] {
    auto u = repo::NewUserRepo(db_).FindByID(id);
    return u && *u ? (*u)->Properties : models::UserProperties{};
  };

  // The bytes e2 80 83 are an em space and c2 a0 a no-break space. That literal is split because
  // "d" and "e" would be read as hex digits of the escape before them.
  struct LangCase {
    std::string in;
    std::string stored;  // empty: refused
  } langs[] = {{" EN-us ", "en_us"},
               {"De_CH", "de_ch"},
               {"it", "it"},
               {"FR-ch", "fr_ch"},
               {"\xe2\x80\x83"
                "de\xc2\xa0",
                "de"},
               {"pt", ""},
               {"", ""},
               {"en-gb", ""}};
  // The last accepted row stores "de" and the refused rows after it change nothing; the theme loop
  // relies on that value.
  for (const auto& c : langs) {
    auto st = svc->UpdateUserLanguage(id, c.in);
    if (c.stored.empty()) {
      expect_error(st, ErrInvalidLanguage);
    } else {
      ASSERT_TRUE(st) << c.in;
      EXPECT_EQ(props().Lang, c.stored) << c.in;
    }
  }

  struct ThemeCase {
    std::string in;
    int dark;  // -1: refused
  } themes[] = {{" DARK ", 1}, {"Light", 0}, {"dark", 1}, {"\tlight\n", 0}, {"auto", -1}, {"", -1}};
  // Dark and light alternate in the accepted rows, so a write that did nothing would show in the
  // next check.
  for (const auto& c : themes) {
    auto st = svc->UpdateUserTheme(id, c.in);
    if (c.dark < 0) {
      expect_error(st, ErrInvalidTheme);
    } else {
      ASSERT_TRUE(st) << c.in;
      EXPECT_EQ(props().Dark, c.dark == 1) << c.in;
      EXPECT_EQ(props().Lang, "de");  // the other preference stays
    }
  }
}

TEST_P(AuthServiceTest, NewAuthServiceHandsOnTheTransportError) {
  cfg_->Env = "prod";
  cfg_->SMTP.Host = "mail.example.org";
  cfg_->SMTP.Port = 0;
  // Called directly, because service() would report the expected failure as a test failure.
  auto svc = NewAuthService(db_, cfg_);
  ASSERT_FALSE(svc);
  EXPECT_EQ(svc.error().text(), "smtp port must be > 0");
}

// Runs each TEST_P above once per database backend, with the backend in the test's name.
INSTANTIATE_TEST_SUITE_P(Backends, AuthServiceTest, testing::both_backends(),
                         testing::backend_param_name);

TEST(Normalisation, Tables) {
  // One input and its expected result from each of the three functions. "EN-US" tells them apart:
  // the language alone gets an underscore. The row with c3 84 shows that lowering also covers
  // letters outside ASCII.
  struct Case {
    std::string in, email, lang, theme;
  } cases[] = {
      {"  Anna.Rossi@Example.COM ", "anna.rossi@example.com", "anna.rossi@example.com",
       "anna.rossi@example.com"},
      {"EN-US", "en-us", "en_us", "en-us"},
      {"\xc2\xa0\xc3\x84NNA@X\xe2\x80\x83", "\xc3\xa4nna@x", "\xc3\xa4nna@x", "\xc3\xa4nna@x"},
      {" Dark\t", "dark", "dark", "dark"},
      {"", "", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(normalizeEmail(c.in), c.email) << c.in;
    EXPECT_EQ(NormalizeLanguage(c.in), c.lang) << c.in;
    EXPECT_EQ(NormalizeTheme(c.in), c.theme) << c.in;
  }
  for (const char* ok : {"it", "en", "en_us", "de", "fr", "de_ch", "fr_ch", " EN-US "}) {
    EXPECT_TRUE(IsSupportedLanguage(ok)) << ok;
  }
  // A blank inside the code is kept, so "e n" does not turn into "en", and "enus" lacks the
  // separator.
  for (const char* no : {"pt", "", "en_gb", "e n", "enus"})
    EXPECT_FALSE(IsSupportedLanguage(no)) << no;
  // Fails when a language is added or removed, as a reminder to bring the list above in line.
  EXPECT_EQ(supportedLanguages().size(), 7u);
}

TEST(QueryEscape, KeepsUnreservedAndEscapesTheRest) {
  using detail::queryEscape;
  EXPECT_EQ(queryEscape("AZaz09-_.~"), "AZaz09-_.~");
  // The blank becomes "+", so a real plus sign has to become %2B to stay distinct from it.
  EXPECT_EQ(queryEscape("a b+c&d=e/f?"), "a+b%2Bc%26d%3De%2Ff%3F");
  // A character outside ASCII is escaped byte by byte: the two bytes c3 a9 give %C3%A9.
  EXPECT_EQ(queryEscape("\xc3\xa9%"), "%C3%A9%25");
}

TEST(ErrorValues, TextsAndIdentity) {
  struct Case {
    // A reference, so that the comparison is made with the shared error object itself.
    const core::Error& err;
    const char* text;
  } cases[] = {{ErrEmailAlreadyExists, "email already exists"},
               {ErrInvalidCredentials, "invalid credentials"},
               {ErrEmailNotVerified, "email not verified"},
               {ErrInvalidOrExpiredToken, "invalid or expired token"},
               {ErrInvalidLanguage, "invalid language"},
               {ErrInvalidTheme, "invalid theme"}};
  for (const auto& c : cases) {
    EXPECT_EQ(c.err.text(), c.text);
    EXPECT_TRUE(core::is(core::wrap("login", c.err), c.err));
    EXPECT_FALSE(core::is(core::Error(c.text), c.err));  // the same text is not the same error
  }
}

}  // namespace
}  // namespace halvora::services
