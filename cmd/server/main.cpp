// Process entry: load the settings, build the application, listen until killed.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "lib/core/time.h"
#include "lib/web/server.h"
#include "src/app/app.h"
#include "src/config/config.h"

namespace {

// The one fatal line of a failed start-up, then exit status 1.
[[noreturn]] void fatal(std::string_view what, const halvora::core::Error& err) {
  std::string line = halvora::core::log_timestamp(halvora::core::now());
  line.append(" ").append(what).append(": ").append(err.text()).append("\n");
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
  std::_Exit(1);
}

}  // namespace

int main() {
  auto cfg = halvora::config::Load();
  if (!cfg) fatal("config load failed", cfg.error());
  auto app = halvora::app::NewApp(&*cfg);
  if (!app) fatal("app init failed", app.error());
  halvora::web::raise_descriptor_limit();
  halvora::web::Server server(*app, {.product = "halvora"});
  if (auto st = server.listen(":" + cfg->Port); !st) fatal("server listen failed", st.error());
  if (auto st = server.serve(); !st) fatal("server listen failed", st.error());
  return 0;
}
