#include "src/http/router.h"

#include "lib/web/static_files.h"
#include "src/controllers/admin_controller.h"
#include "src/controllers/auth_controller.h"
#include "src/controllers/users_controller.h"
#include "src/http/middleware/current_user.h"
#include "src/http/middleware/flash.h"
#include "src/http/middleware/guards.h"
#include "src/http/middleware/same_site.h"
#include "src/http/middleware/session.h"
#include "src/http/middleware/template_data.h"
#include "src/services/auth_service.h"
#include "src/services/users_service.h"

namespace halvora::http {

namespace {

// A handler that calls `method` on the shared controller.
template <typename Controller>
web::Handler handlerOf(std::shared_ptr<const Controller> controller,
                       core::Status (Controller::*method)(web::Context&) const) {
  return [controller = std::move(controller), method](web::Context& c) {
    return ((*controller).*method)(c);
  };
}

}  // namespace

web::Handler buildHashMiddleware(std::string buildHash) {
  return [buildHash = std::move(buildHash)](web::Context& c) -> core::Status {
    middleware::SetTemplateData(c, "BuildHash", buildHash);
    return c.next();
  };
}

core::Status healthCheck(web::Context& c) {
  return c.send_status(200);
}

core::Status privateRedirect(web::Context& c) {
  return c.redirect("/admin/users");
}

core::Status RegisterRoutes(web::App& app, std::shared_ptr<web::SessionStore> store,
                            const db::Handle& database, const config::Config& cfg) {
  namespace mw = middleware;
  using controllers::AdminController;
  using controllers::AuthController;
  using controllers::UsersController;

  // Stages, in the order every request meets them.
  app.add_stage(web::kGetHead, "/static", web::static_files("/static", "web/static"));
  app.use(mw::SessionStoreMiddleware(store, mw::sameSitePolicy(cfg.BaseURL, cfg.CORS.Origins)));
  app.use(mw::CurrentUserMiddleware(store, database));
  app.use(mw::ConsumeFlash());
  app.use(buildHashMiddleware(cfg.BuildHash));

  // Services and the controllers built on them, once for the life of the process.
  auto authService =
      services::NewAuthService(database, std::make_shared<const config::Config>(cfg));
  if (!authService) return core::fail_wrap("init auth service", authService.error());
  auto auth = controllers::NewAuthController(*authService);
  auto users = controllers::NewUsersController(
      std::make_shared<const services::UsersService>(services::NewUsersService(database)));
  auto admin = controllers::NewAdminController();

  // The route table.
  app.get("/healthz", healthCheck);
  app.get("/", handlerOf(auth, &AuthController::ShowHome));
  app.get("/signup", handlerOf(auth, &AuthController::ShowSignup));
  app.post("/signup", handlerOf(auth, &AuthController::Signup));
  app.get("/login", handlerOf(auth, &AuthController::ShowLogin));
  app.post("/login", handlerOf(auth, &AuthController::Login));
  app.post("/logout", handlerOf(auth, &AuthController::Logout));
  app.get("/verify-email", handlerOf(auth, &AuthController::VerifyEmail));
  app.get("/verify-notice", handlerOf(auth, &AuthController::ShowVerifyNotice));
  app.get("/forgot-password", handlerOf(auth, &AuthController::ShowForgotPassword));
  app.post("/forgot-password", handlerOf(auth, &AuthController::ForgotPassword));
  app.get("/reset-password", handlerOf(auth, &AuthController::ShowResetPassword));
  app.post("/reset-password", handlerOf(auth, &AuthController::ResetPassword));
  app.get("/forbidden", handlerOf(auth, &AuthController::ShowForbidden));
  app.get("/welcome", mw::RequireAuth(), handlerOf(auth, &AuthController::ShowWelcome));
  app.post("/preferences/lang", mw::RequireAuth(),
           handlerOf(auth, &AuthController::UpdateLanguage));
  app.post("/preferences/theme", mw::RequireAuth(), handlerOf(auth, &AuthController::UpdateTheme));

  auto priv = app.group("/private", {mw::RequireAuth(), mw::RequireAdmin()});
  priv.get("/", privateRedirect);

  auto adminGroup = app.group("/admin", {mw::RequireAuth(), mw::RequireAdmin()});
  adminGroup.get("/", handlerOf(admin, &AdminController::Dashboard));
  adminGroup.get("/users", handlerOf(users, &UsersController::Index));
  adminGroup.get("/users/table", handlerOf(users, &UsersController::Table));
  adminGroup.get("/users/:id/modal", handlerOf(users, &UsersController::Modal));
  return {};
}

}  // namespace halvora::http
