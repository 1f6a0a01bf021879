/*
 * Assembles the application: RegisterRoutes first adds the stages that each request passes
 * through, then builds the services and controllers, then binds paths to controller methods. The
 * stages work through the request's context, leaving the session store and template data there for
 * the handlers behind them. Their order matters, because the cross-site check must come before
 * anything that writes a session. handler_of ties a controller's lifetime to the routes that use
 * it.
 */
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
web::Handler handler_of(std::shared_ptr<const Controller> controller,
                        core::Status (Controller::*method)(web::Context&) const) {
  // The lambda owns a share of the controller, so the controller outlives RegisterRoutes for as
  // long as a route refers to it. Requests share that one object, hence the const method. The
  // argument must already be a shared_ptr to const, as template deduction does not convert a
  // shared_ptr<T>.
  return [controller = std::move(controller), method](web::Context& c) {
    return ((*controller).*method)(c);
  };
}

// The build-hash stage: "BuildHash" in the shared template data, then on.
web::Handler build_hash_middleware(std::string build_hash) {
  return [build_hash = std::move(build_hash)](web::Context& c) -> core::Status {
    // Set before next(), since the handlers that render pages run inside that call.
    middleware::SetTemplateData(c, "BuildHash", build_hash);
    return c.next();
  };
}

// GET /healthz: 200 "OK".
core::Status health_check(web::Context& c) {
  return c.send_status(200);
}

// GET /private: 302 to /admin/users.
core::Status private_redirect(web::Context& c) {
  return c.redirect("/admin/users");
}

}  // namespace

core::Status RegisterRoutes(web::App& app, std::shared_ptr<web::SessionStore> store,
                            const db::Handle& database, const config::Config& cfg) {
  namespace mw = middleware;
  using controllers::AdminController;
  using controllers::AuthController;
  using controllers::UsersController;

  // Stages, in the order every request meets them.
  app.add_stage(web::kGetHead, "/static", web::static_files("/static", "web/static"));
  // Neither waits on the database or on mail: they keep answering when every worker is busy.
  app.answer_when_busy(web::kGetHead, "/static", true);
  app.answer_when_busy(web::kGetHead, "/healthz");
  // Must stay ahead of the flash stage, which saves the session on every request reaching it: the
  // other way round, a cross-site post would have written a session before being refused with 403.
  app.use(mw::SessionStoreMiddleware(store, mw::same_site_policy(cfg.BaseURL, cfg.CORS.Origins)));
  app.use(mw::CurrentUserMiddleware(store, database));
  app.use(mw::ConsumeFlash());
  app.use(build_hash_middleware(cfg.BuildHash));

  // Services and the controllers built on them, once for the life of the process.
  auto auth_service =
      services::NewAuthService(database, std::make_shared<const config::Config>(cfg));
  // The stages are registered by now but no route is, so after this error the caller holds an app
  // that is only half set up.
  if (!auth_service) return core::fail_wrap("init auth service", auth_service.error());
  auto auth = controllers::NewAuthController(*auth_service);
  auto users = controllers::NewUsersController(
      std::make_shared<const services::UsersService>(services::NewUsersService(database)));
  auto admin = controllers::NewAdminController();

  // The route table.
  app.get("/healthz", health_check);
  app.get("/", handler_of(auth, &AuthController::ShowHome));
  app.get("/signup", handler_of(auth, &AuthController::ShowSignup));
  app.post("/signup", handler_of(auth, &AuthController::Signup));
  app.get("/login", handler_of(auth, &AuthController::ShowLogin));
  app.post("/login", handler_of(auth, &AuthController::Login));
  // Logout is a POST so that the cross-site check applies to it; cross_site_write lets every GET
  // through.
  app.post("/logout", handler_of(auth, &AuthController::Logout));
  app.get("/verify-email", handler_of(auth, &AuthController::VerifyEmail));
  app.get("/verify-notice", handler_of(auth, &AuthController::ShowVerifyNotice));
  app.get("/forgot-password", handler_of(auth, &AuthController::ShowForgotPassword));
  app.post("/forgot-password", handler_of(auth, &AuthController::ForgotPassword));
  app.get("/reset-password", handler_of(auth, &AuthController::ShowResetPassword));
  app.post("/reset-password", handler_of(auth, &AuthController::ResetPassword));
  // The guards redirect to /login and /forbidden, so both stay unguarded; a guard there could send
  // a visitor back to the same page without end.
  app.get("/forbidden", handler_of(auth, &AuthController::ShowForbidden));
  app.get("/welcome", mw::RequireAuth(), handler_of(auth, &AuthController::ShowWelcome));
  app.post("/preferences/lang", mw::RequireAuth(),
           handler_of(auth, &AuthController::UpdateLanguage));
  app.post("/preferences/theme", mw::RequireAuth(), handler_of(auth, &AuthController::UpdateTheme));

  // RequireAuth goes first, so an anonymous visitor is sent to /login before the role is looked
  // at.
  auto priv = app.group("/private", {mw::RequireAuth(), mw::RequireAdmin()});
  priv.get("/", private_redirect);

  // Routes added through this group inherit both guards; one added with app.get under "/admin"
  // would have to name them itself.
  auto admin_group = app.group("/admin", {mw::RequireAuth(), mw::RequireAdmin()});
  admin_group.get("/", handler_of(admin, &AdminController::Dashboard));
  admin_group.get("/users", handler_of(users, &UsersController::Index));
  admin_group.get("/users/table", handler_of(users, &UsersController::Table));
  // This path has one segment more than "/users/table", so "table" is never taken for an id there.
  admin_group.get("/users/:id/modal", handler_of(users, &UsersController::Modal));
  return {};
}

}  // namespace halvora::http
