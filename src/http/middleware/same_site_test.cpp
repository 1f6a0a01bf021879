/*
 * Runs a table of POST requests through same_site_policy and cross_site_write, then repeats each
 * as a GET. The Host header is the same in every case, so the base URL and the sent headers alone
 * decide the outcome.
 */
#include "src/http/middleware/same_site.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "lib/web/app.h"

namespace halvora::http::middleware {
namespace {

struct Case {
  std::string name;
  std::string base_url;
  std::vector<std::pair<std::string, std::string>> headers;
  // The expected result for the POST; the GET is expected to pass whatever this says.
  bool refused;
};

TEST(SameSite, WhichOriginsMayChangeState) {
  const std::string http_base = "http://localhost:3000";
  const std::string https_base = "https://app.test";
  // The Host, site.test:8080, differs from both base URLs. An Origin equal to the base URL can
  // therefore pass only through the policy's own list, and one naming site.test:8080 only through
  // the Host comparison.
  const std::vector<Case> cases = {
      {"no browser headers", http_base, {}, false},
      {"other origin", http_base, {{"Origin", "https://evil.test"}}, true},
      {"null origin", http_base, {{"Origin", "null"}}, true},
      {"cross-site fetch alone", http_base, {{"Sec-Fetch-Site", "cross-site"}}, true},
      {"same-origin fetch", http_base, {{"Sec-Fetch-Site", "same-origin"}}, false},
      {"base URL origin", http_base, {{"Origin", "http://localhost:3000"}}, false},
      // The request's own host counts under either scheme while the public address is http.
      {"own host over http", http_base, {{"Origin", "http://site.test:8080"}}, false},
      {"own host over https", http_base, {{"Origin", "https://site.test:8080"}}, false},
      // A trusted Origin wins over Sec-Fetch-Site: that is how a listed origin posts.
      {"listed origin, cross-site fetch", http_base,
       {{"Origin", "https://partner.test"}, {"Sec-Fetch-Site", "cross-site"}}, false},
      {"own host, cross-site fetch", http_base,
       {{"Origin", "http://site.test:8080"}, {"Sec-Fetch-Site", "cross-site"}}, false},
      {"other origin, cross-site fetch", http_base,
       {{"Origin", "https://evil.test"}, {"Sec-Fetch-Site", "cross-site"}}, true},
      // An https site: the plain-http twin of its host is another origin.
      {"https site, own host over http", https_base, {{"Origin", "http://site.test:8080"}}, true},
      {"https site, own host over http, cross-site fetch", https_base,
       {{"Origin", "http://site.test:8080"}, {"Sec-Fetch-Site", "cross-site"}}, true},
      {"https site, own host over https", https_base, {{"Origin", "https://site.test:8080"}},
       false},
      {"https site, its base URL", https_base, {{"Origin", "https://app.test"}}, false},
      {"https site, its base URL over http", https_base, {{"Origin", "http://app.test"}}, true},
      {"https site, listed origin", https_base, {{"Origin", "https://partner.test"}}, false},
      {"upper-case https base", "HTTPS://App.Test", {{"Origin", "http://site.test:8080"}}, true},
  };
  web::App app;
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // The partner origin is listed in every case, so the refused ones also show that a CORS list
    // does not open the site to other origins.
    const SameSitePolicy policy = same_site_policy(tc.base_url, {"https://partner.test"});
    web::Request req;
    req.method_name = "POST";
    req.method = web::Method::kPost;
    req.method_known = true;
    req.target = "/logout";
    req.headers.add("Host", "site.test:8080");
    for (const auto& [name, value] : tc.headers) req.headers.add(name, value);
    web::Context c(app, req);
    EXPECT_EQ(cross_site_write(c, policy), tc.refused);
    // Reading never counts as a write.
    req.method = web::Method::kGet;
    // The context was built while the method was still POST, so this relies on c seeing the change
    // made to req.
    EXPECT_FALSE(cross_site_write(c, policy));
  }
}

}  // namespace
}  // namespace halvora::http::middleware
