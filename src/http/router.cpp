#include "src/http/router.h"

#include "lib/web/static_files.h"
#include "src/http/middleware/flash.h"
#include "src/http/middleware/session.h"
#include "src/http/middleware/template_data.h"
#include "src/services/auth_service.h"

namespace halvora::http {

web::Handler buildHashMiddleware(std::string buildHash) {
  return [buildHash = std::move(buildHash)](web::Context& c) -> core::Status {
    middleware::SetTemplateData(c, "BuildHash", buildHash);
    return c.next();
  };
}

core::Status healthCheck(web::Context& c) {
  return c.send_status(200);
}

core::Status RegisterRoutes(web::App& app, std::shared_ptr<web::SessionStore> store,
                            const db::Handle& database, const config::Config& cfg) {
  // Stages, in the order every request meets them.
  app.add_stage(web::kGetHead, "/static", web::static_files("/static", "web/static"));
  app.use(middleware::SessionStoreMiddleware(store));
  app.use(middleware::ConsumeFlash());
  app.use(buildHashMiddleware(cfg.BuildHash));

  // Services. The account pages' controllers are built on them.
  auto auth = services::NewAuthService(database, std::make_shared<const config::Config>(cfg));
  if (!auth) return core::fail_wrap("init auth service", auth.error());

  // The route table.
  app.get("/healthz", healthCheck);
  return {};
}

}  // namespace halvora::http
