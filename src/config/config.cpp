/*
 * Builds the process settings from environment variables. Load applies `.env` first, then reads
 * each key through the typed readers and hands out the record only if Validate accepts it. The
 * readers trim white space and treat a blank value as unset. A value the bool or integer reader
 * cannot parse becomes the default without an error, so only the rules in Validate can stop the
 * start-up.
 */
#include "src/config/config.h"

#include <charconv>
#include <cstdlib>

#include "lib/core/text.h"
#include "lib/redis/url.h"
#include "src/config/config_internal.h"
#include "src/config/dotenv.h"

namespace halvora::config {
namespace {

constexpr std::string_view kLocalBaseURL = "http://localhost:3000";

// The trimmed value of `key`, empty when unset or blank.
std::string_view env_trimmed(const char* key) {
  // The null check comes first because a string_view must not be built from a null pointer. The
  // view points into the environment's own storage and holds only until that variable changes, so
  // the text readers copy what they return.
  const char* raw = std::getenv(key);
  return raw == nullptr ? std::string_view() : core::trim_space(raw);
}

bool blank(std::string_view s) {
  return core::trim_space(s).empty();
}

}  // namespace

namespace detail {

std::string envOrDefault(const char* key, std::string_view def) {
  std::string_view v = env_trimmed(key);
  return std::string(v.empty() ? def : v);
}

// Only these exact spellings count: "tRUE" or "yes" gives `def`, not an error.
bool envBoolOrDefault(const char* key, bool def) {
  std::string_view v = env_trimmed(key);
  if (v == "1" || v == "t" || v == "T" || v == "TRUE" || v == "true" || v == "True") return true;
  if (v == "0" || v == "f" || v == "F" || v == "FALSE" || v == "false" || v == "False")
    return false;
  return def;
}

std::int64_t envIntOrDefault(const char* key, std::int64_t def) {
  std::string_view v = env_trimmed(key);
  // from_chars takes a minus sign but no plus, so one plus is removed by hand. Without the check
  // that follows, "+-1" would then be read as -1.
  if (!v.empty() && v.front() == '+') {
    v.remove_prefix(1);
    if (!v.empty() && v.front() == '-') return def;
  }
  if (v.empty() || v.front() == '+') return def;
  std::int64_t out = 0;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), out);
  // from_chars stops at the first character it cannot use: "1.5" yields 1 with `end` at the dot,
  // so the end check turns it down. A number too large for 64 bits sets `ec`.
  if (ec != std::errc() || end != v.data() + v.size()) return def;
  return out;
}

std::vector<std::string> envListOrDefault(const char* key, const std::vector<std::string>& def) {
  std::string_view v = env_trimmed(key);
  std::vector<std::string> items;
  while (!v.empty()) {
    std::size_t comma = v.find(',');
    std::string_view item = core::trim_space(v.substr(0, comma));
    if (!item.empty()) items.emplace_back(item);
    // The last item has no comma. Going on would add 1 to npos, which wraps to 0, so nothing would
    // be removed and the loop would never end.
    if (comma == std::string_view::npos) break;
    v.remove_prefix(comma + 1);
  }
  // Blank items are skipped, so " , ," leaves no items and counts as unset.
  return items.empty() ? def : items;
}

std::string envFirstNonEmpty(std::initializer_list<const char*> keys) {
  for (const char* key : keys) {
    std::string_view v = env_trimmed(key);
    if (!v.empty()) return std::string(v);
  }
  return {};
}

}  // namespace detail

// Rules run top to bottom and the first failure is the one reported: a bad DB_DRIVER together with
// SMTP_PORT=0 gives the DB_DRIVER message.
core::Status Config::Validate() const {
  // Unlike the blank() checks below, this one accepts a name of spaces; Load cannot produce one,
  // since it trims.
  if (AppName.empty()) return core::fail("APP_NAME is required");
  if (Env != "prod" && Env != "develop") return core::fail("APP_ENV must be one of [develop,prod]");
  if (blank(Port)) return core::fail("APP_PORT is required");
  if (DBDriver == "sqlite") {
    if (blank(SQLitePath)) return core::fail("DB_SQLITE_PATH is required when DB_DRIVER=sqlite");
  } else if (DBDriver == "postgres") {
    if (blank(PostgresDSN)) {
      return core::fail("DB_POSTGRES_DSN is required when DB_DRIVER=postgres");
    }
  } else {
    return core::fail("DB_DRIVER must be one of [sqlite,postgres]");
  }
  if (blank(SessionKey)) return core::fail("SESSION_KEY is required");
  if (SMTP.Port <= 0) return core::fail("SMTP_PORT must be > 0");
  if (blank(SMTP.From)) return core::fail("SMTP_FROM is required");
  if (blank(EmailSinkDir)) return core::fail("EMAIL_SINK_DIR is required");
  if (SessionStore != "memory" && SessionStore != "redis") {
    return core::fail("SESSION_STORE must be one of [memory,redis]");
  }
  // The URL matters only when sessions are on Redis; with the memory store any text passes.
  if (SessionStore == "redis" && !redis::parse_url(RedisURL)) {
    return core::fail("REDIS_URL must be a redis:// URL");
  }
  return {};
}

core::Result<Config> Load() {
  using namespace detail;
  // Must run before the first read below, because the readers look at the environment when they
  // are called.
  if (auto applied = apply_dotenv_file(".env"); !applied) {
    return core::fail_wrap("load .env", applied.error());
  }
  Config c;
  c.AppName = envOrDefault("APP_NAME", "halvora");
  c.Env = envOrDefault("APP_ENV", "develop");
  c.Port = envOrDefault("APP_PORT", "3000");
  c.BaseURL = envOrDefault("APP_BASE_URL", kLocalBaseURL);
  c.BuildHash = envOrDefault("APP_BUILD_HASH", "dev");
  c.DBDriver = envOrDefault("DB_DRIVER", "sqlite");
  c.SQLitePath = envOrDefault("DB_SQLITE_PATH", "data/app.sqlite3");
  // DB_PG_DSN is used only when DB_POSTGRES_DSN is blank. There is no default, so Validate fails
  // for the postgres driver when both are blank.
  c.PostgresDSN = envFirstNonEmpty({"DB_POSTGRES_DSN", "DB_PG_DSN"});
  c.CORS.Origins = envListOrDefault("CORS_ORIGINS", {std::string(kLocalBaseURL)});
  c.CORS.Headers = envListOrDefault(
      "CORS_HEADERS", {"Origin", "Content-Type", "Accept", "Authorization", "HX-Request"});
  c.CORS.Methods =
      envListOrDefault("CORS_METHODS", {"GET", "POST", "PUT", "PATCH", "DELETE", "OPTIONS"});
  c.CORS.Credentials = envBoolOrDefault("CORS_CREDENTIALS", true);
  c.SessionKey = envOrDefault("SESSION_KEY", "swap-this-on-live");
  c.SessionStore = envOrDefault("SESSION_STORE", "memory");
  c.RedisURL = envOrDefault("REDIS_URL", "redis://127.0.0.1:6379/0");
  c.SessionPrefix = envOrDefault("SESSION_PREFIX", "halvora:sess:");
  c.EmailSinkDir = envOrDefault("EMAIL_SINK_DIR", "data/emails");
  c.AutoMigrate = envBoolOrDefault("AUTO_MIGRATE", true);
  c.SeedEnabled = envBoolOrDefault("SEED_ENABLED", false);
  c.SMTP.Host = envOrDefault("SMTP_HOST", "localhost");
  // "twenty" falls back to 1025 and passes, while "0" is parsed as a number and then fails in
  // Validate.
  c.SMTP.Port = envIntOrDefault("SMTP_PORT", 1025);
  c.SMTP.Username = std::string(env_trimmed("SMTP_USERNAME"));
  c.SMTP.Password = std::string(env_trimmed("SMTP_PASSWORD"));
  c.SMTP.From = envOrDefault("SMTP_FROM", "no-reply@localhost");
  c.SMTP.FromName = envOrDefault("SMTP_FROM_NAME", "Halvora");
  c.SeedPassword = envOrDefault("SEED_PASSWORD", "tulipfox");
  if (auto valid = c.Validate(); !valid) return core::fail(valid.error());
  return c;
}

}  // namespace halvora::config
