// The application with the test routes, for benchmarks: settings from the environment as for
// the real server, listening on loopback only.
#include <cstdio>

#include "lib/web/server.h"
#include "src/app/app.h"
#include "src/config/config.h"
#include "tests/e2e/test_routes.h"

int main() {
  auto cfg = halvora::config::Load();
  if (!cfg) {
    std::fprintf(stderr, "config load failed: %s\n", cfg.error().text().c_str());
    return 1;
  }
  auto app = halvora::app::NewApp(&*cfg);
  if (!app) {
    std::fprintf(stderr, "app init failed: %s\n", app.error().text().c_str());
    return 1;
  }
  halvora::e2e::add_test_routes(**app);
  halvora::web::raise_descriptor_limit();
  halvora::web::Server server(*app);
  if (auto st = server.listen("127.0.0.1:" + cfg->Port); !st) {
    std::fprintf(stderr, "server listen failed: %s\n", st.error().text().c_str());
    return 1;
  }
  if (auto st = server.serve(); !st) {
    std::fprintf(stderr, "server listen failed: %s\n", st.error().text().c_str());
    return 1;
  }
}
