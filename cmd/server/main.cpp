// Process entry: load the settings, build the application, listen until killed.
#include <malloc.h>
#include <sched.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "lib/core/text.h"
#include "lib/core/time.h"
#include "lib/web/server.h"
#include "src/app/app.h"
#include "src/config/config.h"

namespace {

// The one fatal line of a failed start-up, then exit status 1.
[[noreturn]] void fatal(std::string_view what, const halvora::core::Error& err) {
  std::string line = halvora::core::log_timestamp(halvora::core::now());
  // Client libraries put line breaks into their messages (libpq: "...\n\tIs the server
  // running..."); the fatal message stays one line.
  line.append(" ").append(what).append(": ").append(halvora::core::fold_lines(err.text()));
  line.append("\n");
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
  std::_Exit(1);
}

// Pages are built in buffers of tens of kilobytes on many threads; without a high trim
// threshold, glibc hands freed heap tops back to the kernel after nearly every request
// (madvise and TLB shootdowns across all cores) only to fault them in again on the next.
// Request bodies of a megabyte and more are mapped on their own instead, so that their memory
// goes back to the kernel when the request ends: kept in the heap, each arena (one per thread
// that ever read a large body, up to eight per core) held on to its own copies.
// Handlers run on a few hundred threads (the spare threads of the scheduler take turns), and
// glibc gives each thread that allocates an arena of its own, up to eight per core: each kept
// its freed blocks, and the process grew for as long as new threads took their turn (a soak
// went from 27 to 77 MiB in five minutes). One arena per usable CPU keeps it flat; fewer
// (four on a 15-CPU machine) made the IO loops queue on the arena locks, and the admin table
// page cost 40 % more CPU.
void keep_freed_heap() {
  mallopt(M_MMAP_THRESHOLD, 1 << 20);
  mallopt(M_TRIM_THRESHOLD, 64 << 20);
  cpu_set_t cpus;
  int usable = sched_getaffinity(0, sizeof cpus, &cpus) == 0 ? CPU_COUNT(&cpus) : 4;
  mallopt(M_ARENA_MAX, std::max(usable, 2));
}

}  // namespace

int main() {
  keep_freed_heap();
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
