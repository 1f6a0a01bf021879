// The user search's scan, "count(*) ... WHERE LOWER(name) LIKE ? ESCAPE '!' OR LOWER(email)
// LIKE ? ESCAPE '!'" with "%ab%", over 10,000 and 100,000 users in a SQLite file read through
// a memory map as the driver reads it: on a connection with SQLite's built-in lower() and
// like() and on one with the driver's own (lib/sql/sqlite_functions.cpp), side by side in the
// same run; then the matcher alone on the same texts. Names and addresses are random words,
// as in bench/web/seed_users.py. The files live in the temporary folder during the run.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "lib/sql/like_pattern_internal.h"
#include "lib/sql/sqlite_functions_internal.h"

namespace {

constexpr const char* kCount =
    "SELECT count(*) FROM \"users\" NOT INDEXED WHERE LOWER(name) LIKE ? ESCAPE '!' OR "
    "LOWER(email) LIKE ? ESCAPE '!'";
constexpr const char* kSearch = "%ab%";

struct Users {
  std::vector<std::string> names, emails;
};

Users make_users(std::int64_t n) {
  std::mt19937 rng(9);
  auto word = [&](int lo, int hi) {
    std::string w;
    const int len = std::uniform_int_distribution<int>(lo, hi)(rng);
    for (int i = 0; i < len; ++i) w += static_cast<char>('a' + rng() % 26);
    return w;
  };
  auto title = [](std::string w) {
    w[0] = static_cast<char>(w[0] - 'a' + 'A');
    return w;
  };
  Users u;
  for (std::int64_t i = 0; i < n; ++i) {
    const std::string first = word(4, 8), last = word(5, 9);
    u.names.push_back(title(first) + " " + title(last));
    u.emails.push_back(first + "." + last + "." + std::to_string(i) + "@example.org");
  }
  return u;
}

const Users& users(std::int64_t n) {
  static std::map<std::int64_t, Users> made;
  auto it = made.find(n);
  if (it == made.end()) it = made.emplace(n, make_users(n)).first;
  return it->second;
}

// The files made by this run, removed when it ends.
struct Files {
  std::vector<std::filesystem::path> paths;
  ~Files() {
    for (const auto& p : paths) {
      std::error_code ec;
      std::filesystem::remove(p, ec);
    }
  }
};

std::filesystem::path fill_file(std::int64_t n) {
  static Files files;
  const auto path =
      std::filesystem::temp_directory_path() /
      ("halvora-text-functions-" + std::to_string(::getpid()) + "-" + std::to_string(n) + ".db");
  files.paths.push_back(path);
  std::filesystem::remove(path);
  sqlite3* db = nullptr;
  sqlite3_open(path.c_str(), &db);
  sqlite3_exec(db,
               "CREATE TABLE users (id integer PRIMARY KEY, name text, email text, "
               "password_hash text, created_at text)",
               nullptr, nullptr, nullptr);
  sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
  sqlite3_stmt* insert = nullptr;
  sqlite3_prepare_v2(db,
                     "INSERT INTO users (name, email, password_hash, created_at) VALUES "
                     "(?, ?, '$2a$10$abcdefghijklmnopqrstuuvwxyzabcdefghijklmnopqrstuvwxyz12', "
                     "'2027-01-02 21:00:00.000')",
                     -1, &insert, nullptr);
  const Users& u = users(n);
  for (std::size_t i = 0; i < u.names.size(); ++i) {
    sqlite3_bind_text(insert, 1, u.names[i].c_str(), -1, SQLITE_STATIC);
    sqlite3_bind_text(insert, 2, u.emails[i].c_str(), -1, SQLITE_STATIC);
    sqlite3_step(insert);
    sqlite3_reset(insert);
  }
  sqlite3_finalize(insert);
  sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  sqlite3_close(db);
  return path;
}

// One file per size, read by one connection per kind of functions.
sqlite3* database(std::int64_t n, bool ours) {
  // As the driver runs SQLite: no memory statistics (set before SQLite starts).
  static const int configured = sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
  (void)configured;
  static std::map<std::int64_t, std::filesystem::path> made;
  static std::map<std::pair<std::int64_t, bool>, sqlite3*> open;
  auto& db = open[{n, ours}];
  if (db != nullptr) return db;
  auto it = made.find(n);
  if (it == made.end()) it = made.emplace(n, fill_file(n)).first;
  sqlite3_open_v2(it->second.c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr);
  sqlite3_exec(db, "PRAGMA mmap_size=1073741824", nullptr, nullptr, nullptr);
  if (ours) halvora::sql::register_text_functions(db);
  return db;
}

// Prepared anew each time, as the repository does.
void count_scan(benchmark::State& state, bool ours) {
  sqlite3* db = database(state.range(0), ours);
  std::int64_t matches = 0;
  for (auto _ : state) {
    sqlite3_stmt* stmt = nullptr;
    sqlite3_prepare_v2(db, kCount, -1, &stmt, nullptr);
    sqlite3_bind_text(stmt, 1, kSearch, -1, SQLITE_STATIC);
    sqlite3_bind_text(stmt, 2, kSearch, -1, SQLITE_STATIC);
    if (sqlite3_step(stmt) == SQLITE_ROW) matches = sqlite3_column_int64(stmt, 0);
    sqlite3_finalize(stmt);
  }
  state.counters["matches"] = static_cast<double>(matches);
  state.counters["ns_per_row"] = benchmark::Counter(
      static_cast<double>(state.range(0)),
      benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
void BM_CountScanBuiltins(benchmark::State& state) {
  count_scan(state, false);
}
void BM_CountScanOurs(benchmark::State& state) {
  count_scan(state, true);
}

// The matcher alone over the lower-cased names and addresses of 10,000 users.
void BM_LikePatternContains(benchmark::State& state) {
  const Users& u = users(10'000);
  std::vector<std::string> texts;
  for (std::size_t i = 0; i < u.names.size(); ++i) {
    for (const std::string* s : {&u.names[i], &u.emails[i]}) {
      std::string lower(s->size(), '\0');
      halvora::sql::detail::lower_ascii(*s, lower.data());
      texts.push_back(std::move(lower));
    }
  }
  const halvora::sql::detail::LikePattern pattern(kSearch, U'!');
  for (auto _ : state) {
    std::int64_t hits = 0;
    for (const std::string& t : texts) hits += pattern.matches(t) ? 1 : 0;
    benchmark::DoNotOptimize(hits);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(texts.size()));
}

BENCHMARK(BM_CountScanBuiltins)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CountScanOurs)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_LikePatternContains);

}  // namespace

BENCHMARK_MAIN();
