// The users page of the administration: five template files (about 8 KB of markup), a table
// of 50 user records and a dozen conditionals, parsed from disk and executed as one page.
// Reports parse, execute and parse+execute times, and heap allocations per iteration.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <new>
#include <string>
#include <vector>

#include "lib/tmpl/file_reader.h"
#include "lib/tmpl/template.h"

namespace {

// Counts heap allocations by replacing the global operator new, and lets report_allocs turn the
// growth of the counter into an average per iteration. The inputs come from page_set, login_set
// and table_set, each built once on first use and then only read. A benchmark that counts fetches
// its set first, then notes the counter, then loops, so the cost of building the set stays out of
// its figures. The loops parse the set's paths or in-memory sources and execute the result by
// template name on the set's data.
std::atomic<std::size_t> g_allocs{0};

}  // namespace

// The default array and nothrow forms end up here as well, so they are counted; over-aligned
// allocations and direct malloc calls are not. A request for 0 bytes asks for 1, because malloc(0)
// may return null, which would be taken for exhausted memory. Relaxed order is enough, since only
// the total matters.
void* operator new(std::size_t n) {
  g_allocs.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
// Has to be replaced together with operator new, since its blocks come from malloc.
void operator delete(void* p) noexcept {
  std::free(p);
}
// The size is not needed: free finds the block from the pointer alone.
void operator delete(void* p, std::size_t) noexcept {
  std::free(p);
}

namespace {

using namespace halvora::tmpl;
namespace fs = std::filesystem;

// Placeholders stand in element text, attribute values, a URL query and a script, so the escaping
// pass meets different contexts within one page. The block gives "content" a body of its own, and
// kIndex defines the same name with the users page.
constexpr const char* kLayout = R"(<!DOCTYPE html>
<html lang="{{if .UserLang}}{{.UserLang}}{{else}}it{{end}}" data-theme="{{if eq .UserTheme "dark"}}dark{{else}}light{{end}}">
<head>
  <meta charset="utf-8">
  <meta name="viewport" content="width=device-width, initial-scale=1">
  <title>{{.Title}}</title>
  <link rel="stylesheet" href="/static/css/app.css?v={{.BuildHash}}">
  <script src="/static/js/htmx.min.js?v={{.BuildHash}}" defer></script>
  <style>
    :root { --accent: #2b6cb0; }
    body { font-family: system-ui, sans-serif; margin: 0; }
  </style>
</head>
<body class="section-{{.NavSection}}">
  {{template "navbar" .}}
  <main class="container">
    {{template "flash" .}}
    {{block "content" .}}<p>Nothing here.</p>{{end}}
  </main>
  <footer class="footer">
    <p>&copy; Halvora &middot; build {{.BuildHash}}</p>
  </footer>
  <script>
    window.appConfig = { lang: {{.UserLang}}, theme: {{.UserTheme}}, section: {{.NavSection}} };
  </script>
</body>
</html>
)";

constexpr const char* kNavbar = R"({{define "navbar"}}
<nav class="navbar" aria-label="Admin navigation">
  <a class="brand" href="/admin">Halvora Admin</a>
  <ul class="nav-links">
    <li><a href="/admin"{{if eq .NavSection "admin"}} class="active"{{end}}>Dashboard</a></li>
    <li><a href="/admin/users">Utenti</a></li>
    {{with .CurrentUser}}
    <li class="user">
      <span title="{{.Email}}">{{if .Name}}{{.Name}}{{else}}{{.Email}}{{end}}</span>
      {{if eq .Role "admin"}}<span class="badge badge-admin">admin</span>{{end}}
    </li>
    {{end}}
    <li>{{template "language_dropdown" .}}</li>
    <li><form method="post" action="/logout"><button type="submit">Esci</button></form></li>
  </ul>
</nav>
{{end}})";

// Inside the range, dot is no longer the page data, so UserLang is reached through $, the value
// this template was called with.
constexpr const char* kDropdown = R"({{define "language_dropdown"}}
<div class="dropdown">
  <button class="dropdown-toggle" aria-haspopup="true">{{if .UserLang}}{{.UserLang}}{{else}}it{{end}}</button>
  <ul class="dropdown-menu">
    {{range $code := .Languages}}
    <li><a href="#" hx-post="/private/lang?lang={{$code}}"{{if eq $code $.UserLang}} class="selected"{{end}}>{{$code}}</a></li>
    {{end}}
  </ul>
</div>
{{end}})";

// The page data sets FlashSuccess and has no FlashError entry, so the second condition relies on a
// missing key counting as false.
constexpr const char* kFlash = R"({{define "flash"}}
{{if .FlashSuccess}}<div class="alert alert-success" role="status">{{.FlashSuccess}}</div>{{end}}
{{if .FlashError}}<div class="alert alert-error" role="alert">{{.FlashError}}</div>{{end}}
{{end}})";

// "users_table" takes the whole page data and narrows it to PageData itself, so it can be called
// from "content" or executed alone. With Sort "email" and Dir "asc", only the Email heading links
// to dir=desc; the ID and Nome headings link to asc. The slice needs ids of at least 8 characters.
constexpr const char* kIndex = R"({{define "content"}}
<section class="users">
  <header class="users-header">
    <h1>{{.Title}}</h1>
    <form class="search" hx-get="/admin/users/table" hx-target="#users-table" hx-trigger="input changed delay:300ms from:input">
      <input type="search" name="q" value="{{.PageData.Q}}" placeholder="Cerca per nome o email">
      <input type="hidden" name="sort" value="{{.PageData.Sort}}">
      <input type="hidden" name="dir" value="{{.PageData.Dir}}">
    </form>
  </header>
  <div id="users-table">{{template "users_table" .}}</div>
  <div id="modal" class="modal" hidden></div>
</section>
{{end}}
{{define "users_table"}}
{{with .PageData}}
<table class="table">
  <thead>
    <tr>
      <th><a hx-get="/admin/users/table?sort=id&amp;dir={{if and (eq .Sort "id") (eq .Dir "asc")}}desc{{else}}asc{{end}}&amp;q={{.Q}}" hx-target="#users-table">ID</a></th>
      <th><a hx-get="/admin/users/table?sort=name&amp;dir={{if and (eq .Sort "name") (eq .Dir "asc")}}desc{{else}}asc{{end}}&amp;q={{.Q}}" hx-target="#users-table">Nome</a></th>
      <th><a hx-get="/admin/users/table?sort=email&amp;dir={{if and (eq .Sort "email") (eq .Dir "asc")}}desc{{else}}asc{{end}}&amp;q={{.Q}}" hx-target="#users-table">Email</a></th>
      <th>Ruolo</th>
      <th>Verificato</th>
      <th>Creato</th>
    </tr>
  </thead>
  <tbody>
    {{range .Users}}
    <tr id="user-{{.ID}}">
      <td class="mono">{{slice .ID 0 8}}</td>
      <td>{{if .Name}}{{.Name}}{{else}}<em>&mdash;</em>{{end}}</td>
      <td><a href="mailto:{{.Email}}">{{.Email}}</a></td>
      <td>{{if eq .Role "admin"}}<span class="badge badge-admin">admin</span>{{else}}<span class="badge">{{.Role}}</span>{{end}}</td>
      <td>{{if .EmailVerified}}&#10003;{{else}}&#10007;{{end}}</td>
      <td>{{.CreatedAt}}</td>
      <td><button class="btn-link" hx-get="/admin/users/{{.ID}}/modal" hx-target="#modal">Dettagli</button></td>
    </tr>
    {{else}}
    <tr><td colspan="7">Nessun utente trovato.</td></tr>
    {{end}}
  </tbody>
</table>
<nav class="pager">
  {{if .HasPrev}}<a hx-get="/admin/users/table?page={{.PrevPage}}&amp;pageSize={{.PageSize}}&amp;q={{.Q}}" hx-target="#users-table">&laquo;</a>{{end}}
  <span>Pagina {{.Page}} di {{.TotalPages}} ({{.Total}} utenti)</span>
  {{if .HasNext}}<a hx-get="/admin/users/table?page={{.NextPage}}&amp;pageSize={{.PageSize}}&amp;q={{.Q}}" hx-target="#users-table">&raquo;</a>{{end}}
</nav>
{{end}}
{{end}})";

// The record types of a listing page, as the users controller builds them.
struct ListingTypes {
  // Takes the type that make returns without naming it; the call inside decltype is not evaluated.
  decltype(RecordType::make("", {})) props, user, page;
};

// Values are given by position, so the field order here has to match the value lists in
// fifty_users, page_set and table_set. A field added or moved here must be added or moved there
// too.
const ListingTypes& listing_types() {
  static const ListingTypes types{
      RecordType::make("UserProperties", {"UserId", "Lang", "Dark"}),
      RecordType::make("User", {"ID", "Name", "Email", "PasswordHash", "EmailVerified", "Role",
                                "Properties", "CreatedAt", "UpdatedAt"}),
      RecordType::make("UsersPage", {"Users", "Total", "Page", "PageSize", "TotalPages",
                                     "HasPrev", "HasNext", "PrevPage", "NextPage", "Sort", "Dir",
                                     "Q"})};
  return types;
}

// One page of 50 listed users. `as_stored`: as the table gets them from the database (UTC
// times, updated minutes apart, every other preferences record without its user id); else an
// hour east of UTC and updated when created.
List fifty_users(bool as_stored) {
  const ListingTypes& t = listing_types();
  const halvora::core::Instant t0{std::chrono::seconds(1767225600)};
  const int offset = as_stored ? 0 : 3600;
  List users;
  for (int i = 0; i < 50; ++i) {
    // Counting from a twelve-digit number keeps the last group at twelve digits for every i, so
    // each id has the 36 characters of a UUID.
    std::string id = "3f2a9c1e-0000-4000-8000-" + std::to_string(100000000000 + i);
    const halvora::core::Instant created = t0 + std::chrono::hours(i);
    const halvora::core::Instant updated = as_stored ? t0 + std::chrono::minutes(i) : created;
    const std::string props_id = as_stored && i % 2 == 0 ? std::string() : id;
    // The remainders spread the rows over both branches of the table's conditionals: of 50 users
    // 17 have no name (0, 3, ... 48), 13 are unverified (0, 4, ... 48) and 5 are admins (0, 10,
    // ... 40).
    users.push_back(t.user->value(
        {id, i % 3 ? "Utente " + std::to_string(i) : "",
         "user" + std::to_string(i) + "@example.com",
         "$2a$10$abcdefghijklmnopqrstuvwxyz0123456789ABCDEFGHIJKLMNOPQ", i % 4 != 0,
         i % 10 == 0 ? "admin" : "user", t.props->value({props_id, "it", i % 2 == 0}),
         Time{created, offset}, Time{updated, offset}}));
  }
  return users;
}

// Where sources are filled, they hold the same files as paths, in the same order, so that parsing
// from disk and from memory does the same work. table_set leaves them empty and can only be parsed
// from its path.
struct PageSet {
  std::vector<std::string> paths;
  std::vector<Source> sources;
  Value data;
};

const PageSet& page_set() {
  static const PageSet set = [] {
    fs::path dir = fs::temp_directory_path() / ("tmpl_bench_" + std::to_string(::getpid()));
    fs::create_directories(dir);
    PageSet s;
    const std::pair<const char*, const char*> files[] = {{"layout.html", kLayout},
                                                         {"_navbar.html", kNavbar},
                                                         {"language_dropdown.html", kDropdown},
                                                         {"_flash.html", kFlash},
                                                         {"index.html", kIndex}};
    for (const auto& [name, text] : files) {
      fs::path p = dir / name;
      // The temporary stream closes at the end of the statement, so the text is on file before
      // anything parses it.
      std::ofstream(p) << text;
      s.paths.push_back(p.string());
      // Named by file name without the folder, because the benchmarks ask for "layout.html" and
      // not for a path.
      s.sources.push_back(Source{name, text});
    }
    List users = fifty_users(false);
    // Taken before users is moved into the page record below.
    Value current = users[0];
    // The paging values agree with each other: 137 users at 50 a page make 3 pages, and page 2 has
    // both neighbours, 1 and 3, so both pager links are rendered. The search text contains markup
    // to give the escaping something to do.
    s.data = Map{
        {"Title", "Admin Users"},
        {"NavSection", "admin"},
        {"CurrentUser", current},
        {"UserLang", "it"},
        {"UserTheme", "dark"},
        {"BuildHash", "a1b2c3d"},
        {"FlashSuccess", "Login effettuato"},
        {"Languages", List{"it", "en", "de", "fr", "es", "pt", "nl"}},
        {"PageData", listing_types().page->value({std::move(users), 137, 2, 50, 3, true, true, 1, 3, "email", "asc",
                                  "example <b>"})},
    };
    return s;
  }();
  return set;
}

// Divides the growth since `before` by the iterations: 50,000 more allocations over 1,000
// iterations report 50. The counter covers the whole process, so allocations of other threads
// would be mixed in; the benchmark that runs on several threads does not call this.
void report_allocs(benchmark::State& state, std::size_t before) {
  state.counters["allocs"] = benchmark::Counter(static_cast<double>(g_allocs.load() - before),
                                                benchmark::Counter::kAvgIterations);
}

void BM_Parse(benchmark::State& state) {
  const PageSet& s = page_set();
  // Read after page_set(), whose first call writes the files and builds the data.
  std::size_t before = g_allocs.load();
  for (auto _ : state) {
    // The set is destroyed at the end of each iteration, so freeing it is part of the measured
    // time.
    auto set = parse_files(s.paths, Mode::kHtml);
    if (!set) state.SkipWithError(set.error().text().c_str());
    benchmark::DoNotOptimize(set);
  }
  report_allocs(state, before);
}
BENCHMARK(BM_Parse);

// What a page render parses: the same files for executing the layout only, so that the
// escaping pass follows the layout and what it calls.
void BM_ParseForLayout(benchmark::State& state) {
  const PageSet& s = page_set();
  std::size_t before = g_allocs.load();
  for (auto _ : state) {
    auto set = parse_files(s.paths, Mode::kHtml, "layout.html");
    if (!set) state.SkipWithError(set.error().text().c_str());
    benchmark::DoNotOptimize(set);
  }
  report_allocs(state, before);
}
BENCHMARK(BM_ParseForLayout);

// The same without the file system: lexing, parsing and (in HTML mode) the escaping pass.
void BM_ParseFromMemory(benchmark::State& state) {
  const PageSet& s = page_set();
  // The gap between html:1 and html:0 is what HTML mode adds on the same texts.
  Mode mode = state.range(0) ? Mode::kHtml : Mode::kText;
  std::size_t before = g_allocs.load();
  for (auto _ : state) {
    auto set = parse_sources(s.sources, mode);
    if (!set) state.SkipWithError(set.error().text().c_str());
    benchmark::DoNotOptimize(set);
  }
  report_allocs(state, before);
}
BENCHMARK(BM_ParseFromMemory)->ArgName("html")->Arg(0)->Arg(1);

void BM_Execute(benchmark::State& state) {
  const PageSet& s = page_set();
  // Parsed once outside the loop; every iteration executes this same set.
  auto set = parse_files(s.paths, Mode::kHtml);
  if (!set) {
    state.SkipWithError(set.error().text().c_str());
    return;
  }
  std::size_t bytes = 0;
  std::size_t before = g_allocs.load();
  for (auto _ : state) {
    auto out = set->execute("layout.html", s.data);
    if (!out) state.SkipWithError(out.error().text().c_str());
    bytes = out ? out->size() : 0;
    benchmark::DoNotOptimize(out);
  }
  report_allocs(state, before);
  state.counters["page_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_Execute);

// What one request of the users page costs: read and parse the five files for the layout,
// then execute it.
void BM_PageParseAndExecute(benchmark::State& state) {
  const PageSet& s = page_set();
  std::size_t before = g_allocs.load();
  for (auto _ : state) {
    auto set = parse_files(s.paths, Mode::kHtml, "layout.html");
    // Has to leave the loop, unlike a benchmark that only parses, because there is no set to
    // execute.
    if (!set) {
      state.SkipWithError(set.error().text().c_str());
      break;
    }
    auto out = set->execute("layout.html", s.data);
    benchmark::DoNotOptimize(out);
  }
  report_allocs(state, before);
}
BENCHMARK(BM_PageParseAndExecute);

// The login page as the server renders it: the repository's own five files (web/templates),
// parsed for the layout, from disk (disk:1) or from texts read once (disk:0, which leaves the
// file system out), then executed with the data of an anonymous visitor.
const PageSet& login_set() {
  static const PageSet set = [] {
    PageSet s;
    fs::path root = fs::path(HALVORA_SOURCE_DIR) / "web/templates";
    for (const char* rel : {"layout.html", "public/_navbar.html", "partials/language_dropdown.html",
                            "public/_flash.html", "public/login.html"}) {
      fs::path p = root / rel;
      std::ifstream in(p);
      // The extra parentheses around the first iterator keep this from being read as a function
      // declaration. A file that cannot be opened gives an empty text here, not an error.
      std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      s.paths.push_back(p.string());
      s.sources.push_back(Source{p.filename().string(), std::move(text)});
    }
    s.data = Map{{"Title", "Login"},       {"NavSection", "public"}, {"CurrentUser", Value()},
                 {"UserLang", ""},         {"UserTheme", ""},        {"BuildHash", "dev"},
                 {"csrfField", Value("")}};
    return s;
  }();
  return set;
}

void BM_LoginPage(benchmark::State& state) {
  const PageSet& s = login_set();
  bool disk = state.range(0) != 0;
  std::size_t before = g_allocs.load();
  for (auto _ : state) {
    auto set = disk ? parse_files(s.paths, Mode::kHtml, "layout.html")
                    : parse_sources(s.sources, Mode::kHtml, "layout.html");
    if (!set) {
      state.SkipWithError(set.error().text().c_str());
      break;
    }
    auto out = set->execute("layout.html", s.data);
    if (!out) {
      state.SkipWithError(out.error().text().c_str());
      break;
    }
    benchmark::DoNotOptimize(out);
  }
  report_allocs(state, before);
}
BENCHMARK(BM_LoginPage)->ArgName("disk")->Arg(0)->Arg(1);

// Reading the login page's five files alone, through the thread's ring (plain:0) or with plain
// open, read and close (plain:1), on one thread and on many at once: plain open and close take
// the process's descriptor-table lock, which threads contend for.
void BM_ReadLoginFiles(benchmark::State& state) {
  // With several threads, the first to arrive builds the set and the others wait for it, as for
  // any function-local static.
  const PageSet& s = login_set();
  // These views point into the strings of the static set, which outlive the benchmark.
  std::vector<std::string_view> paths(s.paths.begin(), s.paths.end());
  // The readers get only a pointer to this array, so it must already have one slot per path.
  std::vector<std::string_view> texts(paths.size());
  bool plain = state.range(0) != 0;
  for (auto _ : state) {
    // A new arena per iteration keeps memory from growing with the iteration count; creating and
    // releasing it is timed along with the reads.
    detail::Arena arena;
    auto st = plain ? detail::read_files_plain(paths, arena, texts.data())
                    : detail::read_files(paths, arena, texts.data());
    if (!st) {
      state.SkipWithError(st.error().text().c_str());
      break;
    }
    benchmark::DoNotOptimize(texts.data());
  }
}
// Two modes times four thread counts give eight cases. Wall time is used because a thread waiting
// for a lock uses little CPU time.
BENCHMARK(BM_ReadLoginFiles)
    ->ArgName("plain")
    ->Arg(0)
    ->Arg(1)
    ->Threads(1)
    ->Threads(5)
    ->Threads(10)
    ->Threads(15)
    ->UseRealTime();

// The users table as the server renders it for /admin/users/table: the repository's own
// _table.html, parsed and executed as "users_table" for one page of 50 users (UTC times, as
// the database gives them). parse:0 executes a set parsed once, parse:1 parses it every time.
const PageSet& table_set() {
  static const PageSet set = [] {
    PageSet s;
    fs::path p = fs::path(HALVORA_SOURCE_DIR) / "web/templates/admin/users/_table.html";
    s.paths.push_back(p.string());
    List users = fifty_users(true);
    // Consistent paging again: 10,000 users at 50 a page make 200 pages, and page 3 lies between 2
    // and 4. Only the 50 listed users exist; the total is just a number to print.
    s.data = Map{{"PageData", listing_types().page->value({std::move(users), 10000, 3, 50, 200, true, true, 2, 4,
                                           "email", "desc", ""})}};
    return s;
  }();
  return set;
}

void BM_UsersTable(benchmark::State& state) {
  const PageSet& s = table_set();
  bool parse = state.range(0) != 0;
  // Needed by parse:0 alone; for parse:1 it shows before the loop that the file parses. Either way
  // it comes before the counter is noted, so its allocations are not reported.
  auto once = parse_files(s.paths, Mode::kHtml, "users_table");
  if (!once) {
    state.SkipWithError(once.error().text().c_str());
    return;
  }
  std::size_t bytes = 0;
  std::size_t before = g_allocs.load();
  for (auto _ : state) {
    // Declared outside the branches because the set parsed in one of them is gone before the
    // result is checked; the result holds its own string.
    halvora::core::Result<std::string> out;
    if (parse) {
      auto set = parse_files(s.paths, Mode::kHtml, "users_table");
      if (!set) {
        state.SkipWithError(set.error().text().c_str());
        break;
      }
      out = set->execute("users_table", s.data);
    } else {
      out = once->execute("users_table", s.data);
    }
    if (!out) {
      state.SkipWithError(out.error().text().c_str());
      break;
    }
    bytes = out->size();
    benchmark::DoNotOptimize(out);
  }
  report_allocs(state, before);
  state.counters["page_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_UsersTable)->ArgName("parse")->Arg(0)->Arg(1);

}  // namespace

// Supplies main, which runs what the BENCHMARK lines above registered during static
// initialisation.
BENCHMARK_MAIN();
