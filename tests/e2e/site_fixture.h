// The whole site over real loopback sockets for the page tests: a scratch working directory
// with small probe templates (or the real web/templates), the seeded database, a browser that
// keeps its session cookie, and direct database access for arranging records.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/core/testing/temp_dir.h"
#include "lib/web/app.h"
#include "lib/web/server.h"
#include "src/config/config.h"
#include "src/db/db.h"
#include "tests/e2e/http_client.h"

namespace halvora::e2e {

inline constexpr std::string_view kSeedPassword = "seed-pass-1";
inline constexpr std::string_view kAdminEmail = "admin@example.com";
inline constexpr std::string_view kUserEmail = "user@example.com";
inline constexpr std::string_view kCookieName = "halvora_session";

config::Config site_config();

// Probe templates: the layout prints the view data as "key=value|" pairs (see site_fixture.cpp)
// and each page prints "page=<name>".
void write_probe_templates(const std::filesystem::path& root);

// "value" of "key=value|" in a probe page; "<absent>" when the key is not printed.
std::string probe(std::string_view body, std::string_view key);

struct Site {
  std::shared_ptr<web::App> app;
  std::unique_ptr<web::Server> server;
  std::uint16_t port = 0;
  db::Handle db;
};

// Builds the application from `cfg`; `extra` may add routes behind the table before serving.
std::unique_ptr<Site> start_site(const config::Config& cfg,
                                 const std::function<void(web::App&)>& extra = {});

enum class Templates { kProbe, kReal };

// A site served from a scratch directory holding web/ (probe or real templates, the real static
// files and mail templates); the process works in that directory while the site lives.
class ScratchSite {
 public:
  ScratchSite(std::string_view name, Templates templates,
              const std::function<void(web::App&)>& extra = {});
  // The same with settings of the test's own (site_config() changed, say).
  ScratchSite(std::string_view name, Templates templates, const config::Config& cfg,
              const std::function<void(web::App&)>& extra = {});
  ~ScratchSite();
  ScratchSite(const ScratchSite&) = delete;
  ScratchSite& operator=(const ScratchSite&) = delete;

  std::uint16_t port() const { return site_->port; }
  sql::Database& db() const { return *site_->db; }
  const std::filesystem::path& root() const { return root_; }
  // The id of the user with `email`, or empty text.
  std::string user_id(std::string_view email) const;

 private:
  core::testing::TempDir dir_;
  std::filesystem::path root_, old_cwd_;
  std::unique_ptr<Site> site_;
};

// A suite whose tests share one scratch site, built by `Suite::make_site()` before the first
// test and stopped after the last.
template <typename Suite>
class SiteSuite : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { site_ = Suite::make_site(); }
  static void TearDownTestSuite() { site_.reset(); }
  static std::uint16_t port() { return site_->port(); }
  static std::string user_id(std::string_view email) { return site_->user_id(email); }
  static inline std::unique_ptr<ScratchSite> site_;
};

// A visitor: one session cookie, carried from reply to reply.
class Browser {
 public:
  explicit Browser(std::uint16_t port) : port_(port) {}
  std::optional<Reply> get(std::string_view target, std::vector<std::string> headers = {});
  std::optional<Reply> post(std::string_view target, std::string_view form,
                            std::vector<std::string> headers = {});
  std::optional<Reply> request(std::string_view method, std::string_view target,
                               std::vector<std::string> headers, std::string_view body);
  // Logs in with the seed password (or `password`); true on the redirect to /welcome.
  bool login(std::string_view email, std::string_view password = kSeedPassword);
  const std::string& session() const { return session_; }
  void set_session(std::string id) { session_ = std::move(id); }

 private:
  std::uint16_t port_;
  std::string session_;
};

// "a=1&b=2" with the values form-encoded.
std::string form(std::initializer_list<std::pair<std::string_view, std::string_view>> fields);

// The plain token of the newest mail to `to` in the sink whose link path is `path`
// ("/verify-email"); empty when there is none.
std::string mailed_token(const std::filesystem::path& sink_dir, std::string_view to,
                         std::string_view path);

}  // namespace halvora::e2e
