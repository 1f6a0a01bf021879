/*
 * Turns the public account pages and forms into calls on the auth service and maps the outcomes to
 * pages, redirects or short text replies. Form handlers follow one pattern: success stores a flash
 * message and redirects, while a failure puts the message in the template data and renders the
 * form again in the same request. ForgotPassword differs by rendering its page on success too. The
 * language and theme endpoints share update_preference, which answers with status codes instead of
 * pages.
 */
#include "src/controllers/auth_controller.h"

#include "lib/core/text.h"
#include "src/controllers/page_headers.h"
#include "src/controllers/preference_body_internal.h"
#include "src/controllers/render_internal.h"
#include "src/http/middleware/current_user.h"
#include "src/http/middleware/flash.h"
#include "src/http/middleware/template_data.h"

namespace halvora::controllers {

namespace mw = http::middleware;
using detail::renderPrivate;
using detail::renderPublic;

namespace {

// Italian messages shown to users.
constexpr std::string_view kSignupDone =
    "Registrazione completata. Controlla la tua email per verificare l'account.";
constexpr std::string_view kEmailTaken = "Email gia registrata";
constexpr std::string_view kSignupFailed = "Impossibile completare la registrazione";
constexpr std::string_view kLoginDone = "Login effettuato";
constexpr std::string_view kNotVerified = "Email non verificata. Controlla la posta.";
constexpr std::string_view kBadCredentials = "Credenziali non valide";
constexpr std::string_view kLoginFailed = "Errore durante il login";
constexpr std::string_view kLogoutDone = "Logout effettuato";
constexpr std::string_view kVerified = "Email verificata. Ora puoi accedere.";
// Used when the request carries no token at all; the service is not called then. kTokenBad is for
// a token the service turned down.
constexpr std::string_view kTokenMissing = "Token non valido";
constexpr std::string_view kTokenBad = "Token non valido o scaduto";
constexpr std::string_view kForgotFailed = "Impossibile elaborare la richiesta";
// Worded conditionally, so the text does not say whether the address has an account.
constexpr std::string_view kForgotDone =
    "Se l'account esiste, riceverai una email con le istruzioni.";
constexpr std::string_view kPasswordReset = "Password aggiornata. Effettua il login.";

tmpl::Map page(std::string_view title, std::string_view nav) {
  return tmpl::Map{{"Title", title}, {"NavSection", nav}};
}

// Adds one more value to the common page data. A `key` of "Title" or "NavSection" would replace
// the one set by the shorter overload.
tmpl::Map page(std::string_view title, std::string_view nav, std::string_view key,
               std::string_view value) {
  tmpl::Map m = page(title, nav);
  m.insert_or_assign(std::string(key), value);
  return m;
}

// The address as typed, without surrounding white space: used and shown back as it is.
std::string trimmed_email(const web::Context& c) {
  return std::string(core::trim_space(c.form_value("email")));
}

std::string trimmed_query(const web::Context& c, std::string_view key) {
  return std::string(core::trim_space(c.query(key)));
}

// The flash is stored before the redirect is written; if storing fails, the error goes up and no
// redirect is made.
core::Status flash_and_redirect(web::Context& c, std::string_view message, std::string_view to) {
  if (auto st = mw::SetFlashSuccess(c, message); !st) return st;
  return c.redirect(to);
}

// What differs between the preference endpoints, apart from the three functions passed to
// update_preference. `err` is a reference, so the error it names must outlive the endpoint.
struct PreferenceEndpoint {
  detail::PreferenceField field;
  std::string invalid;     // "invalid language"
  std::string cannot;      // "cannot update language"
  const core::Error& err;  // ErrInvalidLanguage
};

// Reads, normalises, checks and stores one preference of the current user.
template <typename Normalize, typename Valid, typename Update>
core::Status update_preference(web::Context& c, const PreferenceEndpoint& ep, Normalize normalize,
                               Valid valid, Update update) {
  // Without a signed-in user the request ends here with 401, before the body is read.
  const models::User* user = mw::CurrentUserFromContext(c);
  if (user == nullptr) return send_text(c, 401, "Unauthorized");
  // Declared outside the block so that the body and the raw text are freed before the update runs;
  // only the short normalised value lives on.
  std::string value;
  {
    auto body = detail::read_preference_body(c, ep.field);
    // When the body reader gives no value, the form field of the same key is used instead.
    std::string raw = body ? std::move(*body) : c.form_value(ep.field.key);
    // Every language code and theme has at most five letters, and lower-casing shortens a
    // character to a quarter of its bytes at most: a longer text fails the check below
    // whatever its normalised form, so it is not copied to find that out.
    if (core::trim_space(raw).size() > 4 * 5) return send_text(c, 400, ep.invalid);
    // Normalising comes before the check, so `valid` and `update` both see the normalised form.
    value = normalize(raw);
  }
  if (!valid(value)) return send_text(c, 400, ep.invalid);
  if (auto st = update(user->ID, value); !st) {
    // The service may still reject the value itself, which is the client's error and gives 400.
    // Other failures give 500 with the "cannot update" text.
    return core::is(st.error(), ep.err) ? send_text(c, 400, ep.invalid)
                                        : send_text(c, 500, ep.cannot);
  }
  // Success has nothing to show, so the reply is 204 without a body.
  set_text_headers(c);
  c.status(204);
  return {};
}

}  // namespace

// Takes over the caller's shared pointer, so the service lives at least as long as the controller.
std::shared_ptr<const AuthController> NewAuthController(
    std::shared_ptr<const services::AuthService> auth) {
  return std::make_shared<const AuthController>(std::move(auth));
}

core::Status AuthController::ShowHome(web::Context& c) const {
  return renderPublic(c, "home.html", page("Home", "home"));
}

core::Status AuthController::ShowSignup(web::Context& c) const {
  return renderPublic(c, "signup.html", page("Sign up", "public"));
}

core::Status AuthController::ShowLogin(web::Context& c) const {
  return renderPublic(c, "login.html", page("Login", "public"));
}

core::Status AuthController::ShowVerifyNotice(web::Context& c) const {
  return renderPublic(c, "verify_notice.html", page("Verifica email", "public"));
}

core::Status AuthController::ShowForbidden(web::Context& c) const {
  return renderPublic(c, "forbidden.html", page("Forbidden", "public"));
}

core::Status AuthController::ShowForgotPassword(web::Context& c) const {
  return renderPublic(c, "forgot_password.html", page("Forgot password", "public"));
}

// The token from the link goes into the page data, because ResetPassword needs it again when the
// form is sent.
core::Status AuthController::ShowResetPassword(web::Context& c) const {
  return renderPublic(c, "reset_password.html",
                      page("Reset password", "public", "Token", trimmed_query(c, "token")));
}

// The one page here rendered through renderPrivate; the others use renderPublic.
core::Status AuthController::ShowWelcome(web::Context& c) const {
  return renderPrivate(c, "welcome.html", page("Welcome", "private"));
}

core::Status AuthController::Signup(web::Context& c) const {
  std::string email = trimmed_email(c);
  // Only the address is trimmed. The password is passed on exactly as typed, since spaces can be
  // part of it.
  auto st = auth_->Signup(c.cancellation(), email, c.form_value("password"));
  if (st) return flash_and_redirect(c, kSignupDone, "/verify-notice");
  // The message must be set before rendering, as it is shown in this same response. Only a taken
  // address gets its own text; other errors share the general one. The typed address is put back
  // into the form.
  mw::SetTemplateData(
      c, "FlashError",
      core::is(st.error(), services::ErrEmailAlreadyExists) ? kEmailTaken : kSignupFailed);
  return renderPublic(c, "signup.html", page("Sign up", "public", "Email", email));
}

core::Status AuthController::Login(web::Context& c) const {
  std::string email = trimmed_email(c);
  auto user = auth_->Login(email, c.form_value("password"));
  if (!user) {
    // Starts from the general message, so an error that is neither of the two known kinds still
    // gets a text.
    std::string_view message = kLoginFailed;
    if (core::is(user.error(), services::ErrEmailNotVerified)) {
      message = kNotVerified;
    } else if (core::is(user.error(), services::ErrInvalidCredentials)) {
      message = kBadCredentials;
    }
    mw::SetTemplateData(c, "FlashError", message);
    return renderPublic(c, "login.html", page("Login", "public", "Email", email));
  }
  // The session is written before the success message: if that fails, the user is not told that
  // the login worked.
  if (auto st = mw::SetSessionUserID(c, user->ID); !st) return st;
  return flash_and_redirect(c, kLoginDone, "/welcome");
}

core::Status AuthController::Logout(web::Context& c) const {
  // If the session cannot be cleared, the error is returned and no logout message is stored.
  if (auto st = mw::ClearSessionUser(c); !st) return st;
  return flash_and_redirect(c, kLogoutDone, "/login");
}

core::Status AuthController::VerifyEmail(web::Context& c) const {
  std::string token = trimmed_query(c, "token");
  if (token.empty()) {
    mw::SetTemplateData(c, "FlashError", kTokenMissing);
    return renderPublic(c, "verify_notice.html", page("Verifica email", "public"));
  }
  // The service's error is not looked at: whatever the cause, the visitor sees the same "invalid
  // or expired" text.
  if (!auth_->VerifyEmail(token)) {
    mw::SetTemplateData(c, "FlashError", kTokenBad);
    return renderPublic(c, "verify_notice.html", page("Verifica email", "public"));
  }
  return flash_and_redirect(c, kVerified, "/login");
}

core::Status AuthController::ForgotPassword(web::Context& c) const {
  std::string email = trimmed_email(c);
  if (!auth_->ForgotPassword(c.cancellation(), email)) {
    mw::SetTemplateData(c, "FlashError", kForgotFailed);
    return renderPublic(c, "forgot_password.html",
                        page("Forgot password", "public", "Email", email));
  }
  // No redirect here, so the message goes into the template data and not into the flash. The
  // address is left out, so the form comes back without it, unlike after a failure.
  mw::SetTemplateData(c, "FlashSuccess", kForgotDone);
  return renderPublic(c, "forgot_password.html", page("Forgot password", "public"));
}

core::Status AuthController::ResetPassword(web::Context& c) const {
  // The token travels in the query string of the form's action, never in the body.
  std::string token = trimmed_query(c, "token");
  if (token.empty()) {
    mw::SetTemplateData(c, "FlashError", kTokenMissing);
    return renderPublic(c, "reset_password.html", page("Reset password", "public"));
  }
  if (!auth_->ResetPassword(token, c.form_value("password"))) {
    mw::SetTemplateData(c, "FlashError", kTokenBad);
    // The token is handed back to the page so that the form can be sent again without reopening
    // the link.
    return renderPublic(c, "reset_password.html", page("Reset password", "public", "Token", token));
  }
  return flash_and_redirect(c, kPasswordReset, "/login");
}

core::Status AuthController::UpdateLanguage(web::Context& c) const {
  // Built once, on the first call, and shared by later requests; it is const, so they can read it
  // at the same time.
  static const PreferenceEndpoint ep{
      {"lang", "Lang"}, "invalid language", "cannot update language", services::ErrInvalidLanguage};
  return update_preference(
      c, ep, [](std::string_view v) { return services::NormalizeLanguage(v); },
      [](std::string_view v) { return services::IsSupportedLanguage(v); },
      [&](std::string_view id, std::string_view v) { return auth_->UpdateUserLanguage(id, v); });
}

core::Status AuthController::UpdateTheme(web::Context& c) const {
  // Same flow as UpdateLanguage, but the accepted values are listed right here: after normalising,
  // only "dark" and "light" pass. A new theme must be added to this check, and must fit the length
  // limit in update_preference.
  static const PreferenceEndpoint ep{
      {"theme", "Theme"}, "invalid theme", "cannot update theme", services::ErrInvalidTheme};
  return update_preference(
      c, ep, [](std::string_view v) { return services::NormalizeTheme(v); },
      [](std::string_view v) { return v == "dark" || v == "light"; },
      [&](std::string_view id, std::string_view v) { return auth_->UpdateUserTheme(id, v); });
}

}  // namespace halvora::controllers
