#include "src/app/app.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "lib/web/cors.h"
#include "lib/web/memory_session_store.h"
#include "lib/web/redis_session_store.h"
#include "lib/web/session_store.h"
#include "src/db/db.h"
#include "src/db/migrate.h"
#include "src/db/seed.h"
#include "src/db/startup_lock.h"
#include "src/http/middleware/session.h"
#include "src/http/router.h"

namespace halvora::app {

web::SessionOptions session_options(const config::Config& cfg) {
  web::SessionOptions opts;
  opts.cookie_name = cfg.SessionKey;
  opts.cookie_secure = cfg.Env == "prod";
  namespace mw = http::middleware;
  opts.login_keys = {std::string(mw::kSessionUserID)};
  // A flash is read by the page the redirect leads to; a session holding only that is not
  // kept for a day.
  opts.one_shot_keys = {std::string(mw::kSessionFlashSuccess), std::string(mw::kSessionFlashError)};
  opts.one_shot_lifetime_seconds = 300;
  // Cookie-less clients can make anonymous sessions at request rate: they get a small share
  // (about 10 MiB); logged-in sessions, each the fruit of a password check, a large one.
  opts.max_anonymous_sessions = 32'768;
  opts.max_sessions = 2'000'000;
  return opts;
}

namespace {

web::CorsOptions cors_options(const config::Config& cfg) {
  return web::CorsOptions{
      .allow_origins = fmt::format("{}", fmt::join(cfg.CORS.Origins, ",")),
      .allow_headers = fmt::format("{}", fmt::join(cfg.CORS.Headers, ",")),
      .allow_methods = fmt::format("{}", fmt::join(cfg.CORS.Methods, ",")),
      .allow_credentials = cfg.CORS.Credentials,
  };
}

// The session store the settings choose: in memory, or on Redis (connected at once; "connect
// redis: <host>:<port>: <cause>" when it cannot be reached).
core::Result<std::shared_ptr<web::SessionStore>> open_session_store(const config::Config& cfg) {
  if (cfg.SessionStore == "redis") {
    auto store = web::RedisSessionStore::create(
        session_options(cfg),
        web::RedisSessionOptions{.url = cfg.RedisURL, .prefix = cfg.SessionPrefix});
    if (!store) return core::fail(store.error());
    return std::shared_ptr<web::SessionStore>(std::move(*store));
  }
  auto store = web::MemorySessionStore::create(session_options(cfg));
  if (!store) return core::fail(store.error());
  return std::shared_ptr<web::SessionStore>(std::move(*store));
}

}  // namespace

core::Result<std::shared_ptr<web::App>> NewApp(const config::Config* cfg) {
  if (cfg == nullptr) return core::fail("config is nil");
  auto app = std::make_shared<web::App>();

  auto cors = web::cors(cors_options(*cfg));
  if (!cors) return core::fail(cors.error());
  app->use(std::move(*cors));

  auto store = open_session_store(*cfg);
  if (!store) return core::fail(store.error());
  std::shared_ptr<web::SessionStore> sessions = std::move(*store);

  auto database = db::Open(cfg);
  if (!database) return core::fail_wrap("open db", database.error());
  // Demonstration accounts exist only in development, and only on a migrated schema.
  const bool seed = cfg->SeedEnabled && cfg->Env == "develop";
  if (cfg->AutoMigrate || seed) {
    // Instances started together take turns; the later ones find the schema in place.
    auto prepared = db::with_startup_lock(**database, *cfg, [&]() -> core::Status {
      if (cfg->AutoMigrate) {
        if (auto st = db::Migrate(**database); !st)
          return core::fail_wrap("migrate db", st.error());
      }
      if (seed) {
        if (auto st = db::Seed(**database, cfg->SeedPassword); !st) {
          return core::fail_wrap("seed db", st.error());
        }
      }
      return {};
    });
    if (!prepared) return core::fail(prepared.error());
  }

  if (auto st = http::RegisterRoutes(*app, sessions, *database, *cfg); !st) {
    return core::fail_wrap("register routes", st.error());
  }
  return app;
}

}  // namespace halvora::app
