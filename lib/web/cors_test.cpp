/*
 * Tests the CORS stage from both ends: which settings `cors` accepts or refuses when it is built,
 * and which status, body and headers a request gets once the stage runs in an App. Both tests are
 * tables of cases, each traced by name or setting so that a failure shows its row. The second goes
 * through `run`, which makes a new App for each case and hands it a request built in memory, so no
 * socket is involved and no state carries over.
 */
#include "lib/web/cors.h"

#include <gtest/gtest.h>

#include "lib/web/app.h"

namespace halvora::web {
namespace {

TEST(Cors, SettingsRefusedAtStartUp) {
  struct Case {
    const char* origins;
    bool credentials;
    const char* error;  // nullptr: accepted
  };
  const Case cases[] = {
      {"*", true,
       "[CORS] Insecure setup, 'AllowCredentials' is set to true, and 'AllowOrigins' is set to a "
       "wildcard."},
      {"*", false, nullptr},
      {"http://localhost:3000", true, nullptr},
      {" https://A.example.com/ , http://b.test:8080", true, nullptr},
      {"https://*.example.com", true, nullptr},
      {"https://example.com/path", false,
       "[CORS] Invalid origin format in configuration: https://example.com/path"},
      {"http://ok.test, https://x.test?q=1 ", false,
       "[CORS] Invalid origin format in configuration: https://x.test?q=1"},
      {"https://x.test#frag", false,
       "[CORS] Invalid origin format in configuration: https://x.test#frag"},
      {"https://*", false, "[CORS] Invalid origin format in configuration: https://*"},
      {"https://a.*.com", false, "[CORS] Invalid origin format in configuration: https://a.*.com"},
      {"example.com", false, "[CORS] Invalid origin format in configuration: example.com"},
      {"http://a.test,*", false, "[CORS] Invalid origin format in configuration: *"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.origins);
    auto stage = cors(CorsOptions{tc.origins, "Origin,Content-Type", "GET,POST", tc.credentials});
    if (tc.error == nullptr) {
      EXPECT_TRUE(stage.has_value());
    } else {
      // Has to be an ASSERT: reading the error of a stage that was accepted would be invalid, so
      // the test must stop here.
      ASSERT_FALSE(stage.has_value());
      EXPECT_EQ(stage.error().text(), tc.error);
    }
  }
}

// A header that is absent shows up as empty text, so an empty field in a wanted Reply means that
// the header was not sent.
struct Reply {
  int status;
  std::string body, vary, allow_origin, credentials, methods, headers;
};

// `opts` must be settings that `cors` accepts and `method` a name that parse_method knows, as both
// results are dereferenced unchecked. An empty `origin` or `request_method` leaves that header out
// of the request.
Reply run(const CorsOptions& opts, std::string_view method, std::string_view origin,
          std::string_view request_method = "") {
  App app;
  app.use(*cors(opts));
  // The only route, and for GET only: the POST row and the OPTIONS rows that are not preflights
  // therefore end in 405.
  app.get("/r", [](Context& c) { return c.send("route"); });
  Request r;
  r.method_name = std::string(method);
  r.method = *parse_method(method);
  r.method_known = true;
  r.target = "/r";
  if (!origin.empty()) r.headers.add("Origin", origin);
  if (!request_method.empty()) r.headers.add("Access-Control-Request-Method", request_method);
  Response res = app.handle(r);
  auto h = [&](const char* name) { return std::string(res.headers.get(name)); };
  return Reply{res.status,
               res.body,
               h("Vary"),
               h("Access-Control-Allow-Origin"),
               h("Access-Control-Allow-Credentials"),
               h("Access-Control-Allow-Methods"),
               h("Access-Control-Allow-Headers")};
}

TEST(Cors, HeadersPerRequest) {
  // The blanks after the commas are deliberate input: the preflight rows expect "GET,POST" and
  // "Origin,Content-Type" without them.
  const CorsOptions listed{"http://localhost:3000, https://*.example.com", "Origin, Content-Type",
                           "GET, POST", true};
  const CorsOptions any{"*", "Origin", "GET", false};
  // The order follows the stage's add_vary calls; the text is compared whole, so reordering those
  // calls breaks the preflight rows.
  const std::string preflight_vary =
      "Access-Control-Request-Method, Access-Control-Request-Headers, Origin";
  struct Case {
    const char* name;
    const CorsOptions* opts;
    const char* method;
    const char* origin;
    const char* acrm;
    Reply want;
  };
  // The 405 rows show that Vary and any grant set before `next` survive an error reply. The
  // preflight rows expect 204 though no OPTIONS route exists, since the stage answers by itself.
  // Rows with an origin that is not allowed still expect "route" or 204: only the grant is
  // missing.
  const Case cases[] = {
      {"no origin", &listed, "GET", "", "", {200, "route", "Origin", "", "", "", ""}},
      {"no origin, any allowed", &any, "GET", "", "", {200, "route", "", "", "", "", ""}},
      {"simple, listed",
       &listed,
       "GET",
       "HTTP://LOCALHOST:3000",
       "",
       {200, "route", "Origin", "http://localhost:3000", "true", "", ""}},
      {"simple, subdomain",
       &listed,
       "POST",
       "https://app.example.com",
       "",
       {405, "Method Not Allowed", "Origin", "https://app.example.com", "true", "", ""}},
      {"simple, bare domain is no subdomain",
       &listed,
       "GET",
       "https://example.com",
       "",
       {200, "route", "Origin", "", "", "", ""}},
      {"simple, unlisted",
       &listed,
       "GET",
       "https://evil.test",
       "",
       {200, "route", "Origin", "", "", "", ""}},
      {"simple, any", &any, "GET", "https://whoever.test", "", {200, "route", "", "*", "", "", ""}},
      {"options without request method is no preflight",
       &listed,
       "OPTIONS",
       "http://localhost:3000",
       "",
       {405, "Method Not Allowed", "Origin", "", "", "", ""}},
      {"options without request method, any origin allowed",
       &any,
       "OPTIONS",
       "https://whoever.test",
       "",
       {405, "Method Not Allowed", "Origin", "", "", "", ""}},
      {"preflight, listed",
       &listed,
       "OPTIONS",
       "http://localhost:3000",
       "POST",
       {204, "", preflight_vary, "http://localhost:3000", "true", "GET,POST",
        "Origin,Content-Type"}},
      {"preflight, unlisted",
       &listed,
       "OPTIONS",
       "https://evil.test",
       "POST",
       {204, "", preflight_vary, "", "", "GET,POST", "Origin,Content-Type"}},
      {"preflight, any",
       &any,
       "OPTIONS",
       "https://whoever.test",
       "GET",
       {204, "", preflight_vary, "*", "", "GET", "Origin"}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Reply got = run(*tc.opts, tc.method, tc.origin, tc.acrm);
    // EXPECT rather than ASSERT, so one run reports every field that differs and goes on to the
    // next row.
    EXPECT_EQ(got.status, tc.want.status);
    EXPECT_EQ(got.body, tc.want.body);
    EXPECT_EQ(got.vary, tc.want.vary);
    EXPECT_EQ(got.allow_origin, tc.want.allow_origin);
    EXPECT_EQ(got.credentials, tc.want.credentials);
    EXPECT_EQ(got.methods, tc.want.methods);
    EXPECT_EQ(got.headers, tc.want.headers);
  }
}

}  // namespace
}  // namespace halvora::web
