// UserRepo on SQLite and (when HALVORA_TEST_PG_DSN is set) PostgreSQL over loopback:
// FindByID with preferences, one and 16 threads, median latency per call; List over 10,000
// and 100,000 users, first page and a page near the end, sorted by email desc, with and
// without a search text; and a first page of 500 users, where decoding the rows weighs most.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <random>

#include "lib/core/random.h"
#include "src/db/db.h"
#include "src/db/migrate.h"
#include "src/repo/user_repo.h"

namespace {

using halvora::db::Handle;
using halvora::repo::UserListParams;
using halvora::repo::UserRepo;
using Clock = std::chrono::steady_clock;

// Main prepares each backend's data before registering its benchmarks: openBackend gives a freshly
// migrated database, fill loads it and records the ids, and both go into g_data under backend and
// size. The benchmark functions look their dataset up by the same pair and only read from it, so
// the threads of FindByID can share one id list without a lock. A failed preparation ends the
// program with status 1 before anything is measured, because RunSpecifiedBenchmarks comes last.
constexpr std::int64_t kSizes[] = {10'000, 100'000};
constexpr const char* kSearch = "99";  // about one user in twenty

// ids[i] belongs to user number i, because fill appends in insertion order.
struct Dataset {
  Handle db;
  std::vector<std::string> ids;
};

// Benchmarks keep references into this map and read it with at(), which throws for a pair that was
// not prepared instead of adding an empty dataset.
std::map<std::pair<std::string, std::int64_t>, Dataset> g_data;

// Rows go in through multi-row INSERTs inside one transaction; every second user gets a
// preferences row.
bool fill(const Handle& db, std::int64_t n, std::vector<std::string>& ids) {
  auto st = db->transaction([&](halvora::sql::Session& s) -> halvora::core::Status {
    // Each user binds 8 parameters, so a full batch sends 4,000 for users and 250 * 3 = 750 for
    // preferences. Both databases cap the parameters of one statement, which limits how far this
    // can grow.
    constexpr std::int64_t kBatch = 500;
    const auto now = halvora::sql::local_time(halvora::core::now());
    for (std::int64_t start = 0; start < n; start += kBatch) {
      std::string users =
          "INSERT INTO users (id, name, email, password_hash, email_verified, "
          "role, created_at, updated_at) VALUES ";
      std::string props = "INSERT INTO user_properties (user_id, lang, dark) VALUES ";
      halvora::sql::Params up, pp;
      bool anyProps = false;
      for (std::int64_t i = start; i < std::min(n, start + kBatch); ++i) {
        std::string id = halvora::core::uuid_v4();
        users += (i > start ? ",(?,?,?,?,?,?,?,?)" : "(?,?,?,?,?,?,?,?)");
        // Six padded digits make text order equal number order: sorted by email desc, 10,000 users
        // begin with user009999. This holds up to a million users.
        up.insert(up.end(),
                  {id, fmt::format("User {:06d}", i), fmt::format("user{:06d}@example.com", i),
                   "$2a$10$x", true, "user", now, now});
        if (i % 2 == 0) {
          // Odd users add no tuple, so the comma depends on whether one was written before, not on
          // i.
          props += (anyProps ? ",(?,?,?)" : "(?,?,?)");
          pp.insert(pp.end(), {id, "en", true});
          anyProps = true;
        }
        // Moved last, because both parameter lists still read id above.
        ids.push_back(std::move(id));
      }
      if (auto r = s.exec(users, up); !r) return halvora::core::fail(r.error());
      if (anyProps) {
        if (auto r = s.exec(props, pp); !r) return halvora::core::fail(r.error());
      }
    }
    return {};
  });
  if (!st) {
    fmt::print(stderr, "fill: {}\n", st.error().text());
    return false;
  }
  // Planner statistics as a long-running database would have them.
  return bool(db->exec("ANALYZE"));
}

// Returns a null handle on failure. Any backend other than "sqlite" is taken as PostgreSQL, which
// needs the DSN variable to be set; main checks that before listing it.
Handle openBackend(const std::string& backend, std::int64_t n) {
  halvora::config::Config cfg;
  cfg.Env = "prod";
  if (backend == "sqlite") {
    auto dir = std::filesystem::temp_directory_path() / "halvora-bench";
    std::filesystem::create_directories(dir);
    auto path = dir / fmt::format("users-{}.sqlite3", n);
    std::filesystem::remove(path);
    // SQLite keeps its write-ahead log and shared-memory index beside the database under these
    // suffixes; leftovers of an earlier run must not be paired with the new file.
    std::filesystem::remove(path.string() + "-wal");
    std::filesystem::remove(path.string() + "-shm");
    cfg.DBDriver = "sqlite";
    cfg.SQLitePath = path.string();
  } else {
    const char* dsn = std::getenv("HALVORA_TEST_PG_DSN");
    cfg.DBDriver = "postgres";
    // One schema per size on the throwaway server.
    const std::string schema = fmt::format("bench_{}", n);
    cfg.PostgresDSN = dsn;
    auto admin = halvora::db::Open(&cfg);
    if (!admin) return nullptr;
    (void)(*admin)->exec("DROP SCHEMA IF EXISTS " + schema + " CASCADE");
    (void)(*admin)->exec("CREATE SCHEMA " + schema);
    // For 10,000 users this appends options='-csearch_path=bench_10000', so unqualified table
    // names resolve in the schema created above. The suffix is in keyword=value form, so the DSN
    // has to be in that form too.
    cfg.PostgresDSN = std::string(dsn) + " options='-csearch_path=" + schema + "'";
  }
  auto db = halvora::db::Open(&cfg);
  if (!db || !halvora::db::Migrate(**db)) return nullptr;
  return *db;
}

void BM_FindByID(benchmark::State& state, std::string backend) {
  const Dataset& d = g_data.at({backend, kSizes[0]});
  UserRepo repo(d.db);
  // Each thread gets its own fixed seed, so threads ask for different sequences of users and a
  // rerun repeats them.
  std::mt19937_64 rng(static_cast<std::uint64_t>(state.thread_index()) + 1);
  std::uniform_int_distribution<std::size_t> pick(0, d.ids.size() - 1);
  std::vector<double> micros;
  micros.reserve(1 << 16);
  for (auto _ : state) {
    const auto start = Clock::now();
    auto u = repo.FindByID(d.ids[pick(rng)]);
    micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    if (!u || !*u) state.SkipWithError("lookup failed");
  }
  std::sort(micros.begin(), micros.end());
  // Of 1,000 sorted samples these take index 500 and index 990. With several threads the library
  // averages the threads' own percentiles; it does not pool their samples.
  state.counters["p50_us"] =
      benchmark::Counter(micros[micros.size() / 2], benchmark::Counter::kAvgThreads);
  state.counters["p99_us"] =
      benchmark::Counter(micros[micros.size() * 99 / 100], benchmark::Counter::kAvgThreads);
}

// One trivial statement through the same pool: the floor under every repository call.
void BM_RoundTrip(benchmark::State& state, std::string backend) {
  const Dataset& d = g_data.at({backend, kSizes[0]});
  for (auto _ : state) {
    auto r = d.db->query("SELECT 1");
    if (!r) state.SkipWithError("query failed");
    benchmark::DoNotOptimize(r);
  }
}

void BM_List(benchmark::State& state, std::string backend, std::int64_t n, bool search,
             bool nearEnd, std::int64_t pageSize) {
  const Dataset& d = g_data.at({backend, n});
  UserRepo repo(d.db);
  UserListParams p{search ? kSearch : "", "email", "desc", 1, pageSize};
  auto first = repo.List(p);
  if (!first) {
    state.SkipWithError(first.error().text().c_str());
    return;
  }
  // Rounds the page count up and steps back one, to land on a full page: 10,000 users at 10 a page
  // give 1,000 pages, hence page 999. A total that fits on one page would give 0, which max lifts
  // to 1.
  if (nearEnd) p.Page = std::max<std::int64_t>(1, (first->Total + p.PageSize - 1) / p.PageSize - 1);
  for (auto _ : state) {
    auto r = repo.List(p);
    if (!r || r->Users.empty()) state.SkipWithError("list failed");
    benchmark::DoNotOptimize(r);
  }
  state.counters["total"] = static_cast<double>(first->Total);
  state.counters["page"] = static_cast<double>(p.Page);
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  std::vector<std::string> backends = {"sqlite"};
  if (const char* dsn = std::getenv("HALVORA_TEST_PG_DSN"); dsn != nullptr && *dsn != '\0') {
    backends.push_back("postgres");
  }
  for (const auto& backend : backends) {
    for (std::int64_t n : kSizes) {
      Dataset d;
      d.db = openBackend(backend, n);
      if (!d.db || !fill(d.db, n, d.ids)) {
        fmt::print(stderr, "cannot prepare {} with {} users\n", backend, n);
        return 1;
      }
      g_data[{backend, n}] = std::move(d);
    }
    benchmark::RegisterBenchmark(("RoundTrip/" + backend).c_str(), BM_RoundTrip, backend)
        ->MinTime(1.0)
        ->Unit(benchmark::kMicrosecond);
    // Wall time is used because CPU time leaves out what a call spends waiting.
    for (int threads : {1, 16}) {
      benchmark::RegisterBenchmark(("FindByID/" + backend).c_str(), BM_FindByID, backend)
          ->Threads(threads)
          ->UseRealTime()
          ->MinTime(1.0)
          ->Unit(benchmark::kMicrosecond);
    }
    for (std::int64_t n : kSizes) {
      for (bool search : {false, true}) {
        for (bool nearEnd : {false, true}) {
          const std::string name =
              fmt::format("List/{}/users:{}/{}/{}", backend, n, search ? "search" : "all",
                          nearEnd ? "near_end" : "page1");
          benchmark::RegisterBenchmark(name.c_str(), BM_List, backend, n, search, nearEnd, 10)
              ->MinTime(0.5)
              ->Unit(benchmark::kMicrosecond);
        }
      }
    }
    // The name spells out 500 while the size comes from kMaxPageSize, so the two have to change
    // together.
    benchmark::RegisterBenchmark(
        fmt::format("List/{}/users:{}/all/page1/size:500", backend, kSizes[0]).c_str(), BM_List,
        backend, kSizes[0], false, false, halvora::repo::kMaxPageSize)
        ->MinTime(0.5)
        ->Unit(benchmark::kMicrosecond);
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
