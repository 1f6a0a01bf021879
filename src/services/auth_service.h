// Every account rule: sign-up with a verification mail, login, e-mail confirmation, the
// forgotten-password mail, the password reset and the two preferences. One instance is built
// at start-up and shared by all requests; it holds no mutable state.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <unordered_set>

#include "lib/core/cancellation.h"
#include "lib/core/error.h"
#include "src/config/config.h"
#include "src/db/db.h"
#include "src/mailer/mailer.h"
#include "src/mailer/templates.h"
#include "src/models/user.h"
#include "src/repo/token_repos.h"
#include "src/repo/user_repo.h"

namespace halvora::services {

// Recognised by identity (core::is), also inside wrapped errors.
extern const core::Error ErrEmailAlreadyExists;     // "email already exists"
extern const core::Error ErrInvalidCredentials;     // "invalid credentials"
extern const core::Error ErrEmailNotVerified;       // "email not verified"
extern const core::Error ErrInvalidOrExpiredToken;  // "invalid or expired token"
extern const core::Error ErrInvalidLanguage;        // "invalid language"
extern const core::Error ErrInvalidTheme;           // "invalid theme"

// Trimmed, lower-cased, "-" replaced by "_".
std::string NormalizeLanguage(std::string_view lang);
bool IsSupportedLanguage(std::string_view lang);
// Trimmed and lower-cased.
std::string NormalizeTheme(std::string_view theme);

using Clock = core::Clock;

class AuthService {
 public:
  AuthService(std::shared_ptr<const config::Config> cfg, db::Handle database, repo::UserRepo users,
              repo::EmailVerificationTokenRepo verifyTokens,
              repo::PasswordResetTokenRepo resetTokens,
              std::shared_ptr<const mailer::Mailer> mailer, mailer::TemplateRenderer templateRender,
              Clock nowFn, std::string unknown_user_hash);

  core::Status Signup(const core::Cancellation& ctx, std::string_view email,
                      std::string_view password) const;
  // The verified user with its preferences.
  core::Result<models::User> Login(std::string_view email, std::string_view password) const;
  core::Status VerifyEmail(std::string_view token) const;
  core::Status ForgotPassword(const core::Cancellation& ctx, std::string_view email) const;
  core::Status ResetPassword(std::string_view token, std::string_view newPassword) const;
  core::Status UpdateUserLanguage(std::string_view userID, std::string_view lang) const;
  core::Status UpdateUserTheme(std::string_view userID, std::string_view theme) const;

 private:
  // The verification token of a new user, inside the transaction that inserts the user.
  core::Status store_verify_token(sql::Session& tx, const models::User& user,
                                  std::string_view plainToken) const;
  core::Status send_verify_email(const core::Cancellation& ctx, const models::User& user,
                                 std::string_view plainToken) const;
  core::Status sendResetEmail(const core::Cancellation& ctx, const models::User& user,
                              std::string_view plainToken) const;
  std::string link(std::string_view path, std::string_view token) const;
  // The fields every account mail shows: application name, base URL, recipient.
  mailer::TemplateData mail_data(const models::User& user) const;
  // Sends rendered `bodies` to the user; `what` ("verify email") names the mail in errors.
  core::Status deliver(const core::Cancellation& ctx, const models::User& user,
                       std::string_view subject, std::string_view what,
                       const core::Result<mailer::EmailBodies>& bodies) const;

  std::shared_ptr<const config::Config> cfg_;
  // For the steps that must succeed or fail together (consuming a token and its effect).
  db::Handle db_;
  repo::UserRepo users_;
  repo::EmailVerificationTokenRepo verifyTokens_;
  repo::PasswordResetTokenRepo resetTokens_;
  std::shared_ptr<const mailer::Mailer> mailer_;
  mailer::TemplateRenderer templateRender_;
  Clock nowFn_;
  // A bcrypt hash of a random password, compared against when no user has the address, so
  // that a failed login costs the same whether or not the account exists.
  std::string unknown_user_hash_;
};

// For tests: a clock other than the system's, and another template directory.
struct AuthServiceOptions {
  Clock nowFn;               // default: the current time in UTC
  std::string templatesDir;  // default: "web/emails/templates"
};

// Builds the transport with NewMailer (its error is returned unchanged), the three
// repositories over `database` and the template renderer.
core::Result<std::shared_ptr<const AuthService>> NewAuthService(
    db::Handle database, std::shared_ptr<const config::Config> cfg, AuthServiceOptions opts = {});

}  // namespace halvora::services
