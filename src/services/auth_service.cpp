/*
 * Turns account requests into reads and writes on the user and token repositories, with outgoing
 * mail as the last step. Sign-up and forgotten-password requests make a random token, store its
 * hash with an expiry time and mail the plain token inside a link; the matching confirmation or
 * reset hashes the token it receives, finds the row and deletes it in the same transaction as the
 * change it permits. Addresses, languages and themes are normalised before they are compared or
 * stored. Expected refusals come back as the error values defined first, while failures of the
 * database, hashing or mail are passed on, the mail ones with a prefix.
 */
#include "src/services/auth_service.h"

#include <string>

#include "lib/core/text.h"
#include "lib/core/url.h"
#include "lib/mail/address.h"
#include "src/auth/passwords.h"
#include "src/auth/tokens.h"
#include "src/services/auth_service_internal.h"
#include "src/services/input_text_internal.h"

namespace halvora::services {

const core::Error ErrEmailAlreadyExists("email already exists");
// Also the answer to a sign-up with a blank password or an unusable address, and to a reset with a
// blank password, not just to a failed login.
const core::Error ErrInvalidCredentials("invalid credentials");
const core::Error ErrEmailNotVerified("email not verified");
const core::Error ErrInvalidOrExpiredToken("invalid or expired token");
const core::Error ErrInvalidLanguage("invalid language");
const core::Error ErrInvalidTheme("invalid theme");

namespace {

constexpr std::string_view kVerifySubject = "Verify your email";
constexpr std::string_view kResetSubject = "Reset your password";

// A plain function, so that NewAuthService can wrap it in a Clock when the options bring none.
core::Instant utc_now() {
  return core::now();
}

}  // namespace

const std::unordered_set<std::string>& detail::supportedLanguages() {
  // Built on the first call, which C++ makes thread-safe, and kept until the program ends, so the
  // returned reference stays valid. Entries must be in the form NormalizeLanguage produces:
  // "en-US" written here would match no input.
  static const std::unordered_set<std::string> langs = {"it", "en",    "en_us", "de",
                                                        "fr", "de_ch", "fr_ch"};
  return langs;
}

std::string NormalizeLanguage(std::string_view lang) {
  std::string out = core::to_lower(core::trim_space(lang));
  for (char& c : out) {
    // Both separators end up as one spelling: " EN-us " is trimmed and lowered to "en-us", then
    // becomes "en_us".
    if (c == '-') c = '_';
  }
  return out;
}

bool IsSupportedLanguage(std::string_view lang) {
  return detail::supportedLanguages().contains(NormalizeLanguage(lang));
}

std::string NormalizeTheme(std::string_view theme) {
  return core::to_lower(core::trim_space(theme));
}

// Signup stores the address in this form, and Login and ForgotPassword look it up in this form. A
// change here would stop matching accounts that were stored under the earlier form.
std::string detail::normalizeEmail(std::string_view email) {
  return core::to_lower(core::trim_space(email));
}

std::string detail::queryEscape(std::string_view s) {
  std::string out;
  // A lower bound, not the final size: an escaped byte takes three characters, so "a&b" grows from
  // 3 to 5.
  out.reserve(s.size());
  core::percent_encode(out, s, core::SpaceAs::kPlus);
  return out;
}

// Takes parts that are ready to use and cannot report an error; the steps that can fail are done
// beforehand in NewAuthService.
AuthService::AuthService(std::shared_ptr<const config::Config> cfg, db::Handle database,
                         repo::UserRepo users, repo::EmailVerificationTokenRepo verifyTokens,
                         repo::PasswordResetTokenRepo resetTokens,
                         std::shared_ptr<const mailer::Mailer> mailer,
                         mailer::TemplateRenderer templateRender, Clock nowFn,
                         std::string unknown_user_hash)
    : cfg_(std::move(cfg)),
      db_(std::move(database)),
      users_(std::move(users)),
      verifyTokens_(std::move(verifyTokens)),
      resetTokens_(std::move(resetTokens)),
      mailer_(std::move(mailer)),
      templateRender_(std::move(templateRender)),
      nowFn_(std::move(nowFn)),
      unknown_user_hash_(std::move(unknown_user_hash)) {}

core::Result<std::shared_ptr<const AuthService>> NewAuthService(
    db::Handle database, std::shared_ptr<const config::Config> cfg, AuthServiceOptions opts) {
  // cfg is dereferenced at once, so it must not be null.
  auto mail = mailer::NewMailer(*cfg);
  if (!mail) return core::fail(mail.error());

  // The random text serves as a password nobody knows: it is dropped when this function returns
  // and just its hash goes into the service. HashPassword makes it, as it does for real accounts,
  // so comparing against it takes the same kind of work.
  auto secret = auth::NewToken();
  if (!secret) return core::fail(secret.error());
  auto unknown_user_hash = auth::HashPassword(*secret);
  if (!unknown_user_hash) return core::fail(unknown_user_hash.error());

  // An unset clock is replaced here, so the methods can call nowFn_ without checking it.
  return std::make_shared<const AuthService>(
      cfg, database, repo::NewUserRepo(database), repo::NewEmailVerificationTokenRepo(database),
      repo::NewPasswordResetTokenRepo(database), std::move(*mail),
      mailer::NewTemplateRenderer(std::move(opts.templatesDir)),
      opts.nowFn ? std::move(opts.nowFn) : Clock(utc_now), std::move(*unknown_user_hash));
}

std::string AuthService::link(std::string_view path, std::string_view token) const {
  std::string_view base = cfg_->BaseURL;
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  std::string out(base);
  // The path is appended unescaped because it already holds the "?token=" part; the token alone is
  // escaped.
  out.append(path).append(detail::queryEscape(token));
  return out;
}

// Leaves VerifyURL and ResetURL unset for the caller to fill in the one its mail needs. BaseURL
// keeps its trailing slashes here, unlike in link.
mailer::TemplateData AuthService::mail_data(const models::User& user) const {
  mailer::TemplateData data;
  data.AppName = cfg_->AppName;
  data.BaseURL = cfg_->BaseURL;
  data.UserEmail = user.Email;
  return data;
}

core::Status AuthService::deliver(const core::Cancellation& ctx, const models::User& user,
                                  std::string_view subject, std::string_view what,
                                  const core::Result<mailer::EmailBodies>& bodies) const {
  // The render result arrives unchecked so that both mails share this handling: a template error
  // ends here with "render verify email: ..." and nothing is sent. Wrapping keeps the cause
  // recognisable with core::is.
  if (!bodies) return core::fail_wrap("render " + std::string(what), bodies.error());
  if (auto st = mailer_->Send(ctx, user.Email, subject, bodies->htmlBody, bodies->textBody); !st) {
    return core::fail_wrap("send " + std::string(what), st.error());
  }
  return {};
}

// An error does not always mean that nothing was written: once the transaction has succeeded, a
// mail failure is returned although the account exists, and a second call then gets
// ErrEmailAlreadyExists.
core::Status AuthService::Signup(const core::Cancellation& ctx, std::string_view email,
                                 std::string_view password) const {
  const std::string address = detail::normalizeEmail(email);
  // Trimming the password is just a test for blankness; it is hashed below exactly as given,
  // surrounding blanks included.
  if (address.empty() || !detail::storable(address) || core::trim_space(password).empty()) {
    return core::fail(ErrInvalidCredentials);
  }
  // Only an address that mail can be sent to: no control characters, no "<" or ">" that
  // would end the SMTP path early, at most 254 bytes.
  if (!mail::check_mailbox(address)) return core::fail(ErrInvalidCredentials);
  // The result has two layers: an error when the lookup failed, and an empty optional when no user
  // has the address. This early check spares the hashing, but cannot settle a race between two
  // sign-ups.
  auto existing = users_.FindByEmail(address);
  if (!existing) return core::fail(existing.error());
  if (*existing) return core::fail(ErrEmailAlreadyExists);

  // Hash and token are made before the transaction, so the slow bcrypt work does not hold it open
  // and a refused password leaves nothing behind.
  auto hash = auth::HashPassword(password);
  if (!hash) return core::fail(hash.error());

  auto token = auth::NewToken();
  if (!token) return core::fail(token.error());

  models::User user;
  user.Email = address;
  user.PasswordHash = std::move(*hash);
  user.EmailVerified = false;
  user.Role = "user";
  // The user and its verification token are written together: an account left without its
  // token (a crash in between) could never be verified, logged into or signed up again.
  auto stored = db_->transaction([&](sql::Session& tx) -> core::Status {
    // in(tx) ties the repository to this transaction; a call on users_ itself would not be undone
    // with it. The insert comes first because store_verify_token reads user.ID, which this method
    // does not set.
    if (auto st = users_.in(tx).Create(user); !st) return st;
    return store_verify_token(tx, user, *token);
  });
  if (!stored) {
    // A concurrent sign-up with this address got in between the lookup and the insert.
    if (sql::is_unique_violation(stored.error())) {
      // The address is looked up again to make sure that it is what caused the violation. If the
      // lookup fails or finds nobody, the database error is returned instead.
      auto winner = users_.FindByEmail(address);
      if (winner && *winner) return core::fail(ErrEmailAlreadyExists);
    }
    return stored;
  }

  // The account exists from here on, whatever the mail does.
  return send_verify_email(ctx, user, *token);
}

core::Status AuthService::store_verify_token(sql::Session& tx, const models::User& user,
                                             std::string_view plainToken) const {
  // Clearing the user's earlier rows first leaves one verification token per user.
  if (auto st = verifyTokens_.in(tx).DeleteByUserID(user.ID); !st) return st;
  models::EmailVerificationToken row;
  row.UserID = user.ID;
  // The row holds the hash alone; the plain token leaves the process in the mailed link.
  // VerifyEmail must hash its input with the same function to find the row.
  row.TokenHash = auth::HashToken(plainToken);
  row.ExpiresAt = auth::VerifyTokenExpiresAt(nowFn_());
  return verifyTokens_.in(tx).Create(row);
}

// Called after the transaction has ended, so the mailed link refers to a token that is already
// stored.
core::Status AuthService::send_verify_email(const core::Cancellation& ctx, const models::User& user,
                                            std::string_view plainToken) const {
  mailer::TemplateData data = mail_data(user);
  data.VerifyURL = link("/verify-email?token=", plainToken);
  return deliver(ctx, user, kVerifySubject, "verify email",
                 templateRender_.RenderVerifyEmail(data));
}

core::Result<models::User> AuthService::Login(std::string_view email,
                                              std::string_view password) const {
  const std::string address = detail::normalizeEmail(email);
  // An address that could not be stored belongs to no account.
  auto found = detail::storable(address) ? users_.FindByEmail(address)
                                         : core::Result<std::optional<models::User>>();
  // For an address that cannot be stored, the default-made result is a success holding an empty
  // optional, so it takes the same path as an unknown address.
  if (!found) return core::fail(found.error());
  if (!*found) {
    // Same bcrypt work as for a real account, so timing does not reveal which addresses exist.
    (void)auth::ComparePassword(unknown_user_hash_, password);
    return core::fail(ErrInvalidCredentials);
  }
  models::User& user = **found;
  auto match = auth::ComparePassword(user.PasswordHash, password);
  // An error from the comparison is passed on as it is; a plain mismatch becomes
  // ErrInvalidCredentials.
  if (!match) return core::fail(match.error());
  if (!*match) return core::fail(ErrInvalidCredentials);
  // Checked after the password, so that the unverified state is told just to a caller who knows
  // the password.
  if (!user.EmailVerified) return core::fail(ErrEmailNotVerified);
  // user is a reference into found, so without the move the return would copy it.
  return std::move(user);
}

core::Status AuthService::VerifyEmail(std::string_view token) const {
  // The expiry instant itself counts as expired: a token valid for 24 hours is refused at exactly
  // 24 hours and accepted one second before.
  auto found = verifyTokens_.FindValidByHash(auth::HashToken(token), nowFn_());
  if (!found) return core::fail(found.error());
  if (!*found) return core::fail(ErrInvalidOrExpiredToken);
  const models::EmailVerificationToken& t = **found;
  // Verification tokens are single-use: of requests racing with one token, only the one
  // whose delete removed it goes on.
  return db_->transaction([&](sql::Session& tx) -> core::Status {
    auto removed = verifyTokens_.in(tx).DeleteByID(t.ID);
    if (!removed) return core::fail(removed.error());
    // The delete reports how many rows it removed. Zero means that another request consumed the
    // token after the lookup above.
    if (*removed != 1) return core::fail(ErrInvalidOrExpiredToken);
    // If this write fails, the transaction also takes back the delete, and the link can be tried
    // again.
    return users_.in(tx).SetEmailVerified(t.UserID, true);
  });
}

core::Status AuthService::ForgotPassword(const core::Cancellation& ctx,
                                         std::string_view email) const {
  const std::string address = detail::normalizeEmail(email);
  if (address.empty() || !detail::storable(address)) return {};  // no account has it
  auto found = users_.FindByEmail(address);
  if (!found) return core::fail(found.error());
  // Unknown and unverified addresses get the same silent success as a sent mail.
  if (!*found || !(*found)->EmailVerified) return {};
  const models::User& user = **found;

  // Made before the old token is deleted, so a failure here leaves an earlier link working.
  auto token = auth::NewToken();
  if (!token) return core::fail(token.error());
  // Only the newest reset link of a user works.
  if (auto st = resetTokens_.DeleteByUserID(user.ID); !st) return st;

  models::PasswordResetToken row;
  row.UserID = user.ID;
  row.TokenHash = auth::HashToken(*token);
  row.ExpiresAt = auth::ResetTokenExpiresAt(nowFn_());
  if (auto st = resetTokens_.Create(row); !st) return st;

  // The row is stored by now, so the link works as soon as the mail arrives.
  return sendResetEmail(ctx, user, *token);
}

core::Status AuthService::sendResetEmail(const core::Cancellation& ctx, const models::User& user,
                                         std::string_view plainToken) const {
  mailer::TemplateData data = mail_data(user);
  data.ResetURL = link("/reset-password?token=", plainToken);
  return deliver(ctx, user, kResetSubject, "reset email",
                 templateRender_.RenderResetPassword(data));
}

core::Status AuthService::ResetPassword(std::string_view token,
                                        std::string_view newPassword) const {
  // Comes before the token lookup: a blank password gets ErrInvalidCredentials even with an
  // unknown token.
  if (core::trim_space(newPassword).empty()) return core::fail(ErrInvalidCredentials);

  auto found = resetTokens_.FindValidByHash(auth::HashToken(token), nowFn_());
  if (!found) return core::fail(found.error());
  if (!*found) return core::fail(ErrInvalidOrExpiredToken);

  // A refused password (over 72 bytes, or holding a NUL) leaves the token usable for another
  // try: it is hashed before the token is touched.
  auto hash = auth::HashPassword(newPassword);
  if (!hash) return core::fail(hash.error());
  const models::PasswordResetToken& t = **found;
  // Reset tokens are single-use: of requests racing with one token, only the one whose delete
  // removed it writes its password, and a failure of either step undoes both.
  return db_->transaction([&](sql::Session& tx) -> core::Status {
    auto removed = resetTokens_.in(tx).DeleteByID(t.ID);
    if (!removed) return core::fail(removed.error());
    // Several requests can get past the lookup and hash their passwords; the row count decides
    // which one may write.
    if (*removed != 1) return core::fail(ErrInvalidOrExpiredToken);
    return users_.in(tx).UpdatePasswordHash(t.UserID, *hash);
  });
}

core::Status AuthService::UpdateUserLanguage(std::string_view userID, std::string_view lang) const {
  // The normalised code is what gets stored, so " EN-us " is saved as "en_us".
  const std::string code = NormalizeLanguage(lang);
  if (!detail::supportedLanguages().contains(code)) return core::fail(ErrInvalidLanguage);
  return users_.UpsertLanguagePreference(userID, code);
}

core::Status AuthService::UpdateUserTheme(std::string_view userID, std::string_view theme) const {
  const std::string name = NormalizeTheme(theme);
  if (name != "dark" && name != "light") return core::fail(ErrInvalidTheme);
  // The theme is stored as a flag, true for "dark" and false for "light"; a third name would not
  // fit into it.
  return users_.UpsertDarkPreference(userID, name == "dark");
}

}  // namespace halvora::services
