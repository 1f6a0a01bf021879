// A server with the application's session settings and the stages that touch the store on
// every request (session store, flash), on a clock the benchmark moves: it fills the store
// with logged-in sessions, then lets them all expire at once and sweeps them while a load
// generator measures GET /healthz. Loopback only.
//
// POST /bench/fill?n=N  adds N sessions holding "user_id"; 200 "<size>"
// POST /bench/sweep     moves the clock past every lifetime and sweeps; 200 "<ms> <size before>
//                       <save p99 us> <save max us> <saves>" during the sweep, then the same
//                       three for one second before it
// GET  /healthz         200, through the same stages as the application's health check
#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "lib/core/random.h"
#include "lib/web/app.h"
#include "lib/web/server.h"
#include "lib/web/memory_session_store.h"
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

web::Request request_for_root() {
  web::Request r;
  r.method_name = "GET";
  r.method_known = true;
  r.target = "/";
  return r;
}

// Times the flash stage's save of a cookie-less request (it locks a shard, keeps nothing) in a
// loop until `stop`; gives "p99 max count" of the waits in microseconds.
std::string probe_saves(const web::App& probe, const std::atomic<bool>& stop) {
  std::vector<double> waits;
  while (!stop.load()) {
    web::Request r = request_for_root();
    const auto start = std::chrono::steady_clock::now();
    probe.handle(r);
    const std::chrono::duration<double, std::micro> took = std::chrono::steady_clock::now() - start;
    waits.push_back(took.count());
  }
  if (waits.empty()) return "0 0 0";
  std::sort(waits.begin(), waits.end());
  const double p99 = waits[std::min(waits.size() - 1, waits.size() * 99 / 100)];
  return std::to_string(std::lround(p99)) + " " + std::to_string(std::lround(waits.back())) + " " +
         std::to_string(waits.size());
}

// Runs `probe_saves` on a thread of its own for as long as `during` runs.
std::string probed(const web::App& probe, const std::function<void()>& during) {
  std::atomic<bool> stop{false};
  std::string result;
  std::thread prober([&] { result = probe_saves(probe, stop); });
  during();
  stop = true;
  prober.join();
  return result;
}

// Saves one logged-in session per call of `fill.handle`.
std::shared_ptr<web::App> filler(web::SessionStore& store) {
  auto app = std::make_shared<web::App>();
  app->get("/", [&store](web::Context& c) {
    return store.update(
        c, web::SessionEdit().set(std::string(http::middleware::kSessionUserID), core::uuid_v4()));
  });
  return app;
}

int run() {
  auto cfg = config::Load();
  if (!cfg) {
    std::fprintf(stderr, "config load failed: %s\n", cfg.error().text().c_str());
    return 1;
  }
  web::SessionOptions opts = app::session_options(*cfg);
  opts.clock = bench_seconds;
  opts.background = false;  // the benchmark decides when to sweep
  auto created = web::MemorySessionStore::create(opts);
  if (!created) {
    std::fprintf(stderr, "session store: %s\n", created.error().text().c_str());
    return 1;
  }
  std::shared_ptr<web::MemorySessionStore> store = std::move(*created);
  auto fill_app = filler(*store);
  web::App probe_app;
  probe_app.get("/", [&store](web::Context& c) {
    return store->update(
        c, web::SessionEdit().erase(std::string(http::middleware::kSessionFlashSuccess)));
  });

  auto app = std::make_shared<web::App>();
  app->use(http::middleware::SessionStoreMiddleware(store));
  app->use(http::middleware::ConsumeFlash());
  app->get("/healthz", [](web::Context& c) { return c.send_status(200); });
  app->post("/bench/fill", [&](web::Context& c) {
    std::size_t n = 0;
    const std::string text = c.query("n");
    std::from_chars(text.data(), text.data() + text.size(), n);
    for (std::size_t i = 0; i < n; ++i) {
      web::Request r = request_for_root();
      fill_app->handle(r);
    }
    return c.send(std::to_string(store->size()));
  });
  app->post("/bench/sweep", [&](web::Context& c) {
    // Store saves timed in-process, without the network: for one second alone, then during
    // the sweep.
    const std::string alone =
        probed(probe_app, [] { std::this_thread::sleep_for(std::chrono::seconds(1)); });
    clock_offset += opts.lifetime_seconds + 1;
    store->tick();
    const std::size_t before = store->size();
    std::chrono::steady_clock::duration took{};
    const std::string during = probed(probe_app, [&] {
      const auto start = std::chrono::steady_clock::now();
      store->sweep();
      took = std::chrono::steady_clock::now() - start;
    });
    const double ms = std::chrono::duration<double, std::milli>(took).count();
    return c.send(std::to_string(ms) + " " + std::to_string(before) + " " + during + " " + alone);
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
