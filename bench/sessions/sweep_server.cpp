// A server with the application's session settings and the stages that touch the store on
// every request (session store, flash), on a clock the benchmark moves: it fills the store
// with logged-in sessions, then lets them all expire at once and sweeps them while a load
// generator measures GET /healthz. Loopback only.
//
// POST /bench/fill?n=N  adds N sessions holding "user_id"; 200 "<size>"
// POST /bench/sweep     moves the clock past every lifetime and sweeps; 200 "<ms> <size before>"
// GET  /healthz         200, through the same stages as the application's health check
#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <memory>
#include <string>

#include "lib/core/random.h"
#include "lib/web/app.h"
#include "lib/web/server.h"
#include "lib/web/session_store.h"
#include "src/app/app.h"
#include "src/config/config.h"
#include "src/http/middleware/flash.h"
#include "src/http/middleware/session.h"

namespace halvora {
namespace {

std::atomic<std::int64_t> clock_offset{0};

std::int64_t bench_seconds() {
  return static_cast<std::int64_t>(std::time(nullptr)) + clock_offset.load();
}

// Saves one logged-in session per call of `fill.handle`.
std::shared_ptr<web::App> filler(web::SessionStore& store) {
  auto app = std::make_shared<web::App>();
  app->get("/", [&store](web::Context& c) {
    return store.update(c, [](web::SessionStore::Data& d) {
      d[std::string(http::middleware::kSessionUserID)] = core::uuid_v4();
    });
  });
  return app;
}

int run() {
  auto cfg = config::Load();
  if (!cfg) {
    std::fprintf(stderr, "config load failed: %s\n", cfg.error().text().c_str());
    return 1;
  }
  web::SessionOptions opts = app::sessionOptions(*cfg);
  opts.clock = bench_seconds;
  opts.background = false;  // the benchmark decides when to sweep
  auto created = web::SessionStore::create(opts);
  if (!created) {
    std::fprintf(stderr, "session store: %s\n", created.error().text().c_str());
    return 1;
  }
  std::shared_ptr<web::SessionStore> store = std::move(*created);
  auto fill_app = filler(*store);

  auto app = std::make_shared<web::App>();
  app->use(http::middleware::SessionStoreMiddleware(store));
  app->use(http::middleware::ConsumeFlash());
  app->get("/healthz", [](web::Context& c) { return c.send_status(200); });
  app->post("/bench/fill", [&](web::Context& c) {
    std::size_t n = 0;
    const std::string text = c.query("n");
    std::from_chars(text.data(), text.data() + text.size(), n);
    for (std::size_t i = 0; i < n; ++i) {
      web::Request r;
      r.method_name = "GET";
      r.method_known = true;
      r.target = "/";
      fill_app->handle(r);
    }
    return c.send(std::to_string(store->size()));
  });
  app->post("/bench/sweep", [&](web::Context& c) {
    clock_offset += opts.lifetime_seconds + 1;
    store->tick();
    const std::size_t before = store->size();
    const auto start = std::chrono::steady_clock::now();
    store->sweep();
    const std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - start;
    return c.send(std::to_string(took.count()) + " " + std::to_string(before));
  });

  web::ServerOptions server_opts;
  server_opts.banner = false;
  web::Server server(app, server_opts);
  if (auto st = server.listen("127.0.0.1:" + cfg->Port); !st) {
    std::fprintf(stderr, "server listen failed: %s\n", st.error().text().c_str());
    return 1;
  }
  if (auto st = server.serve(); !st) {
    std::fprintf(stderr, "server listen failed: %s\n", st.error().text().c_str());
    return 1;
  }
  return 0;
}

}  // namespace
}  // namespace halvora

int main() {
  return halvora::run();
}
