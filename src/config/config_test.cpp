/*
 * Tests the environment readers one by one, then Load and Validate, then how `.env` combines with
 * the environment. The tests change the real process environment and working directory, so they
 * rely on the CleanEnv fixture to start from a known state. Table tests reuse one variable, "K",
 * or reset the settings keys before each row. The unreadable-file case runs Load in a forked
 * child, because root would be able to read the file.
 */
#include "src/config/config.h"

#include <sys/stat.h>
#include <sys/wait.h>

#include <map>

#include "src/config/config_internal.h"
#include "src/config/test_env.h"

namespace halvora::config {
namespace {

using namespace detail;
using testing::CleanEnv;
using Strings = std::vector<std::string>;

// Gives the suite its name; the set-up comes from CleanEnv. Load finds no `.env` unless the test
// writes one.
class ConfigTest : public CleanEnv {};

// Pins each default that Load fills in, and shows that the defaults pass Validate together. A
// changed default in Load has to be changed here too.
TEST_F(ConfigTest, DefaultsValidate) {
  auto c = Load();
  ASSERT_TRUE(c) << c.error().text();
  EXPECT_EQ(c->AppName, "halvora");
  EXPECT_EQ(c->Env, "develop");
  EXPECT_EQ(c->Port, "3000");
  EXPECT_EQ(c->BaseURL, "http://localhost:3000");
  EXPECT_EQ(c->BuildHash, "dev");
  EXPECT_EQ(c->DBDriver, "sqlite");
  EXPECT_EQ(c->SQLitePath, "data/app.sqlite3");
  EXPECT_EQ(c->PostgresDSN, "");
  EXPECT_EQ(c->CORS.Origins, Strings{"http://localhost:3000"});
  EXPECT_EQ(c->CORS.Headers,
            (Strings{"Origin", "Content-Type", "Accept", "Authorization", "HX-Request"}));
  EXPECT_EQ(c->CORS.Methods, (Strings{"GET", "POST", "PUT", "PATCH", "DELETE", "OPTIONS"}));
  EXPECT_TRUE(c->CORS.Credentials);
  EXPECT_EQ(c->SessionKey, "swap-this-on-live");
  EXPECT_EQ(c->SessionStore, "memory");
  EXPECT_EQ(c->RedisURL, "redis://127.0.0.1:6379/0");
  EXPECT_EQ(c->SessionPrefix, "halvora:sess:");
  EXPECT_EQ(c->EmailSinkDir, "data/emails");
  EXPECT_TRUE(c->AutoMigrate);
  EXPECT_FALSE(c->SeedEnabled);
  EXPECT_EQ(c->SMTP.Host, "localhost");
  EXPECT_EQ(c->SMTP.Port, 1025);
  EXPECT_EQ(c->SMTP.Username, "");
  EXPECT_EQ(c->SMTP.Password, "");
  EXPECT_EQ(c->SMTP.From, "no-reply@localhost");
  EXPECT_EQ(c->SMTP.FromName, "Halvora");
  EXPECT_EQ(c->SeedPassword, "tulipfox");
}

TEST_F(ConfigTest, BoolReader) {
  const std::map<std::string, bool> cases = {
      {"1", true},      {"t", true},       {"T", true},     {"TRUE", true}, {"true", true},
      {"True", true},   {" true\n", true}, {"0", false},    {"f", false},   {"F", false},
      {"FALSE", false}, {"false", false},  {"False", false}};
  for (const auto& [text, want] : cases) {
    ::setenv("K", text.c_str(), 1);
    // The default is the opposite of the expected value, so a spelling that is not recognised
    // cannot pass by falling back.
    EXPECT_EQ(envBoolOrDefault("K", !want), want) << text;
  }
  // These texts must give the default, which is checked with both values: a reader that returned a
  // fixed answer would fail one of the two.
  for (const char* text : {"yes", "no", "tRUE", "2", "", "  "}) {
    ::setenv("K", text, 1);
    EXPECT_TRUE(envBoolOrDefault("K", true)) << text;
    EXPECT_FALSE(envBoolOrDefault("K", false)) << text;
  }
}

TEST_F(ConfigTest, IntReader) {
  // 99 is the default passed below, so a row with 99 means the text was rejected. The two 64-bit
  // limits are accepted, and one above the maximum falls back instead of wrapping.
  const std::map<std::string, std::int64_t> cases = {
      {"25", 25},
      {"+25", 25},
      {"-7", -7},
      {" 42\t", 42},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"9223372036854775808", 99},
      {"1.5", 99},
      {"0x10", 99},
      {"1_000", 99},
      {"1,000", 99},
      {"+-1", 99},
      {"++1", 99},
      {"-", 99},
      {"word", 99},
      {"", 99},
  };
  for (const auto& [text, want] : cases) {
    ::setenv("K", text.c_str(), 1);
    EXPECT_EQ(envIntOrDefault("K", 99), want) << text;
  }
}

TEST_F(ConfigTest, ListAndTextReaders) {
  const Strings def = {"D"};
  // Duplicates are kept, blank items are dropped, and a list with nothing left gives the default.
  // The last row expects trimming to cover Unicode spaces as well: a no-break space before the x
  // and an ideographic space after it.
  const std::map<std::string, Strings> cases = {
      {" GET , ,POST ", {"GET", "POST"}}, {" , ,", def}, {"a,a", {"a", "a"}}, {"", def},
      {"\u00a0x\u3000", {"x"}},
  };
  for (const auto& [text, want] : cases) {
    ::setenv("K", text.c_str(), 1);
    EXPECT_EQ(envListOrDefault("K", def), want) << text;
  }
  ::setenv("K", " \t ", 1);
  EXPECT_EQ(envOrDefault("K", "def"), "def");
  ::setenv("K", "  v  ", 1);
  EXPECT_EQ(envOrDefault("K", "def"), "v");
  ::setenv("A", " ", 1);
  ::setenv("B", " b ", 1);
  // A is set but blank, so it is passed over and B is returned trimmed.
  EXPECT_EQ(envFirstNonEmpty({"A", "B"}), "b");
  EXPECT_EQ(envFirstNonEmpty({"A", "UNSET_KEY"}), "");
}

// Each row sets a few keys on top of the defaults and expects Load's error (or none).
TEST_F(ConfigTest, ValidationRulesInOrder) {
  struct Case {
    std::map<std::string, std::string> env;
    std::string want;  // empty: valid
  };
  // Values are trimmed but compared with case, so " prod " passes and "Prod" does not. Rows that
  // break two rules pin which error comes first. SMTP_PORT values that are not integers are valid
  // here, because the reader replaces them with 1025.
  const Case cases[] = {
      {{{"APP_ENV", " prod "}}, ""},
      {{{"APP_ENV", "Prod"}}, "APP_ENV must be one of [develop,prod]"},
      {{{"APP_ENV", "production"}, {"DB_DRIVER", "x"}}, "APP_ENV must be one of [develop,prod]"},
      {{{"DB_DRIVER", "postgres"}}, "DB_POSTGRES_DSN is required when DB_DRIVER=postgres"},
      {{{"DB_DRIVER", "postgres"}, {"DB_POSTGRES_DSN", "  "}, {"DB_PG_DSN", "host=x"}}, ""},
      {{{"DB_DRIVER", "SQLite"}}, "DB_DRIVER must be one of [sqlite,postgres]"},
      {{{"DB_DRIVER", "SQLite"}, {"SMTP_PORT", "0"}}, "DB_DRIVER must be one of [sqlite,postgres]"},
      {{{"SMTP_PORT", "0"}}, "SMTP_PORT must be > 0"},
      {{{"SMTP_PORT", "-25"}}, "SMTP_PORT must be > 0"},
      {{{"SMTP_PORT", "twenty"}}, ""},
      {{{"SMTP_PORT", "25.5"}}, ""},
      {{{"SESSION_STORE", "redis"}}, ""},
      {{{"SESSION_STORE", " redis "}, {"REDIS_URL", "redis://:pw@10.0.0.2:6380/2"}}, ""},
      {{{"SESSION_STORE", "Redis"}}, "SESSION_STORE must be one of [memory,redis]"},
      {{{"SESSION_STORE", "memcached"}, {"REDIS_URL", "x"}},
       "SESSION_STORE must be one of [memory,redis]"},
      {{{"SESSION_STORE", "redis"}, {"REDIS_URL", "rediss://127.0.0.1:6379"}},
       "REDIS_URL must be a redis:// URL"},
      {{{"SESSION_STORE", "redis"}, {"REDIS_URL", "127.0.0.1:6379"}},
       "REDIS_URL must be a redis:// URL"},
      {{{"SESSION_STORE", "memory"}, {"REDIS_URL", "nonsense"}}, ""},
      {{{"SMTP_PORT", "0"}, {"SESSION_STORE", "x"}}, "SMTP_PORT must be > 0"},
  };
  for (const auto& c : cases) {
    // Clears what the previous row set; otherwise its keys would leak into this one.
    for (const char* k : testing::kAllKeys) ::unsetenv(k);
    for (const auto& [k, v] : c.env) ::setenv(k.c_str(), v.c_str(), 1);
    auto got = Load();
    if (c.want.empty()) {
      EXPECT_TRUE(got) << got.error().text();
    } else {
      ASSERT_FALSE(got) << c.want;
      EXPECT_EQ(got.error().text(), c.want);
    }
  }
  // The table checks only errors, so the value itself is checked here: a blank DB_POSTGRES_DSN
  // lets DB_PG_DSN through.
  for (const char* k : testing::kAllKeys) ::unsetenv(k);
  ::setenv("DB_DRIVER", "postgres", 1);
  ::setenv("DB_POSTGRES_DSN", " ", 1);
  ::setenv("DB_PG_DSN", "host=x", 1);
  EXPECT_EQ(Load()->PostgresDSN, "host=x");
}

// Rules that a loaded record cannot break still hold for a record built by hand.
TEST_F(ConfigTest, ValidateHandBuiltRecord) {
  Config base = *Load();
  struct Case {
    // A plain function pointer is enough because the lambdas in the table capture nothing.
    void (*mutate)(Config&);
    std::string want;
  };
  // Load trims values and replaces blank ones with defaults, so these states need a record changed
  // by hand. An AppName of one space is valid, since that rule tests for empty and not for blank.
  const Case cases[] = {
      {[](Config& c) { c.AppName = ""; }, "APP_NAME is required"},
      {[](Config& c) { c.AppName = " "; }, ""},
      {[](Config& c) { c.Port = " \t"; }, "APP_PORT is required"},
      {[](Config& c) { c.SQLitePath = " "; }, "DB_SQLITE_PATH is required when DB_DRIVER=sqlite"},
      {[](Config& c) { c.SessionKey = ""; }, "SESSION_KEY is required"},
      {[](Config& c) { c.SMTP.From = " "; }, "SMTP_FROM is required"},
      {[](Config& c) { c.EmailSinkDir = ""; }, "EMAIL_SINK_DIR is required"},
      {[](Config& c) {
         // Two rules are broken here, and the earlier one, SESSION_KEY, must be reported.
         c.SessionKey = "";
         c.EmailSinkDir = "";
       },
       "SESSION_KEY is required"},
  };
  for (const auto& c : cases) {
    // Each case changes its own copy, so one mutation does not carry over to the next.
    Config cfg = base;
    c.mutate(cfg);
    auto got = cfg.Validate();
    if (c.want.empty()) {
      EXPECT_TRUE(got);
    } else {
      ASSERT_FALSE(got) << c.want;
      EXPECT_EQ(got.error().text(), c.want);
    }
  }
}

TEST_F(ConfigTest, DotenvPresetsWithoutOverriding) {
  ::setenv("APP_NAME", "", 1);      // set but empty: the file must not fill it
  ::setenv("APP_PORT", "4000", 1);  // set: the environment wins
  write_dotenv("APP_NAME=fromfile\nAPP_PORT=5000\nAPP_BUILD_HASH=abc\nAPP_BUILD_HASH=def\n");
  auto c = Load();
  ASSERT_TRUE(c) << c.error().text();
  // The file leaves the empty APP_NAME alone, and the reader then treats empty as unset, so the
  // result is the default and not "fromfile".
  EXPECT_EQ(c->AppName, "halvora");
  EXPECT_EQ(c->Port, "4000");
  // Of two definitions of one name in the file, the last one counts.
  EXPECT_EQ(c->BuildHash, "def");
  // The value from the file lands in the process environment too, not just in the record.
  EXPECT_STREQ(std::getenv("APP_BUILD_HASH"), "def");
}

TEST_F(ConfigTest, DotenvErrorsAreWrapped) {
  write_dotenv("APP_NAME=x\nBAREWORD\n");
  auto c = Load();
  ASSERT_FALSE(c);
  // The raw string matters: the message shows the newline as a backslash and an n, not as a real
  // line break.
  EXPECT_EQ(c.error().text(),
            R"(load .env: unexpected character "\n" in variable name near "BAREWORD\n")");

  write_dotenv("A=\"open\nB=2\n");
  c = Load();
  ASSERT_FALSE(c);
  // The message quotes the open value only up to the end of its line, without "B=2".
  EXPECT_EQ(c.error().text(), "load .env: unterminated quoted value \"open");
}

// Runs Load in a child process, as an unprivileged user when we are root (root reads any
// file), and gives back the error text it produced.
std::string load_error_as_unprivileged() {
  // Carries the error text from the child back to the parent, as the two share no memory after the
  // fork.
  int fds[2];
  if (::pipe(fds) != 0) return "pipe failed";
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    // The group has to be dropped first: once the user is no longer root, setgid would be refused.
    // If either call fails, the child exits without writing, so the caller gets an empty string
    // and its comparison fails.
    if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) std::_Exit(2);
    auto c = Load();
    std::string text = c ? "ok" : c.error().text();
    (void)!::write(fds[1], text.data(), text.size());
    // _Exit skips the exit handlers and static destructors that the child inherited from the test
    // program.
    std::_Exit(0);
  }
  ::close(fds[1]);
  std::string out;
  char buf[512];
  // read returns 0 only when no write end is open any more, which is why the parent closes its own
  // copy before this loop.
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, n);
  ::close(fds[0]);
  // Waiting reaps the child; the result rests on the text alone, not on the exit status.
  int status = 0;
  ::waitpid(pid, &status, 0);
  return out;
}

TEST_F(ConfigTest, UnreadableDotenvFailsWithTheSystemError) {
  write_dotenv("A=1\n");
  // mkdtemp makes the directory accessible to its owner only. Opening it up lets the unprivileged
  // child reach `.env`, so the refusal comes from the file's own mode.
  std::filesystem::permissions(dir_, std::filesystem::perms(0755));
  std::filesystem::permissions(dir_ / ".env", std::filesystem::perms::none);
  EXPECT_EQ(load_error_as_unprivileged(), "load .env: open .env: Permission denied");

  // A directory can be opened for reading but not read, so this reaches the read error instead of
  // the open error. It holds for root as well, so no child is needed.
  std::filesystem::remove(dir_ / ".env");
  std::filesystem::create_directory(dir_ / ".env");
  auto c = Load();
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().text(), "load .env: read .env: Is a directory");
}

}  // namespace
}  // namespace halvora::config
