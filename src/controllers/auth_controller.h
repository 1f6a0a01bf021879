// The account pages and actions: home, sign-up, login, logout, e-mail verification, forgotten
// and reset password, the forbidden notice, the welcome page and the two preference endpoints.
// Messages to users are Italian; one instance is built at start-up and shared by all requests.
#pragma once

#include <memory>

#include "lib/core/error.h"
#include "lib/web/context.h"
#include "src/services/auth_service.h"

namespace halvora::controllers {

class AuthController {
 public:
  explicit AuthController(std::shared_ptr<const services::AuthService> auth)
      : auth_(std::move(auth)) {}

  core::Status ShowHome(web::Context& c) const;
  core::Status ShowSignup(web::Context& c) const;
  core::Status ShowLogin(web::Context& c) const;
  core::Status ShowVerifyNotice(web::Context& c) const;
  core::Status ShowForbidden(web::Context& c) const;
  core::Status ShowForgotPassword(web::Context& c) const;
  core::Status ShowResetPassword(web::Context& c) const;
  core::Status ShowWelcome(web::Context& c) const;

  core::Status Signup(web::Context& c) const;
  core::Status Login(web::Context& c) const;
  core::Status Logout(web::Context& c) const;
  core::Status VerifyEmail(web::Context& c) const;
  core::Status ForgotPassword(web::Context& c) const;
  core::Status ResetPassword(web::Context& c) const;
  core::Status UpdateLanguage(web::Context& c) const;
  core::Status UpdateTheme(web::Context& c) const;

 private:
  std::shared_ptr<const services::AuthService> auth_;
};

std::shared_ptr<const AuthController> NewAuthController(
    std::shared_ptr<const services::AuthService> auth);

}  // namespace halvora::controllers
