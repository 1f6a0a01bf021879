// The pipeline without sockets: order of stages, groups and guards, the framework's replies.
#include "lib/web/app.h"

#include <gtest/gtest.h>

namespace halvora::web {
namespace {

// An unrecognised method leaves `method_known` unset, which is how the tests reach the 400 reply.
Request make_request(std::string_view method, std::string_view target) {
  Request r;
  r.method_name = std::string(method);
  if (auto m = parse_method(method)) {
    r.method = *m;
    r.method_known = true;
  }
  r.target = std::string(target);
  return r;
}

Response run(const App& app, std::string_view method, std::string_view target) {
  Request r = make_request(method, target);
  return app.handle(r);
}

// A handler that records its name in the reply and passes on.
Handler trace(std::string name) {
  // The name is appended before `next` is called, so the body lists handlers in the order they
  // were entered.
  return [name](Context& c) -> core::Status {
    c.response().body += name + ";";
    return c.next();
  };
}

TEST(App, RunsStagesGroupGuardsAndRoutesInRegistrationOrder) {
  App app;
  app.use(trace("stage"));
  // Returns without calling `next`, which ends the chain at this guard.
  Handler deny = [](Context& c) { return c.redirect("/login"); };
  // `send` replaces the body, so the last handler puts the trace collected so far in front of its
  // own text.
  app.get("/open", trace("open"), [](Context& c) { return c.send(c.response().body + "done"); });
  auto admin = app.group("/admin", {trace("guard1"), trace("guard2")});
  admin.get("/", [](Context& c) { return c.send(c.response().body + "dash"); });
  admin.get("/users/:id", [](Context& c) { return c.send(std::string(c.param("id"))); });
  auto secret = app.group("/secret", {deny});
  secret.get("/", [](Context& c) { return c.send("leaked"); });

  EXPECT_EQ(run(app, "GET", "/open").body, "stage;open;done");
  // The route was registered as "/admin/" through the group, yet it answers "/admin" as well,
  // because a trailing slash is ignored.
  EXPECT_EQ(run(app, "GET", "/admin").body, "stage;guard1;guard2;dash");
  EXPECT_EQ(run(app, "GET", "/Admin/").body, "stage;guard1;guard2;dash");
  // The parameter keeps its letter case and percent escapes although matching ignores case, and
  // the query is not part of it. The trace is gone because this handler sends only the id.
  EXPECT_EQ(run(app, "GET", "/admin/users/Ab%20c?x=1").body, "Ab%20c");
  // The guards run also when no route of the group matches, for any method.
  Response nope = run(app, "POST", "/adminx");
  EXPECT_EQ(nope.status, 404);
  // "/adminx" begins with the group's prefix without being one of its routes. The error text
  // replaces the trace the stage and guards had written.
  EXPECT_EQ(nope.body, "Cannot POST /adminx");
  Response denied = run(app, "DELETE", "/secret/nothing");
  EXPECT_EQ(denied.status, 302);
  EXPECT_EQ(denied.headers.get("Location"), "/login");
  // The redirect leaves the body alone, so the trace of the first stage survives.
  EXPECT_EQ(denied.body, "stage;");  // the route behind the guard never ran
  // One stage, two handlers for "/open", two admin guards, two admin routes, one deny guard and
  // one secret route make nine.
  EXPECT_EQ(app.handler_count(), 9u);
}

TEST(App, FrameworkReplies) {
  App app;
  app.get("/healthz", [](Context& c) { return c.send_status(200); });
  app.post("/logout", [](Context& c) { return c.redirect("/"); });
  app.add(mask_of(Method::kPut) | mask_of(Method::kPatch), "/thing",
          {[](Context& c) { return c.send_status(204); }});
  app.get("/fail", [](Context& c) -> core::Status {
    // Sets a body and a content type first, so the "/fail" row proves that a later error overrides
    // both.
    core::ignore(c.send("partial output"), "the failure returned below replaces this body");
    c.content_type("text/html");
    return core::fail("load current user: boom");
  });
  app.get("/teapot", [](Context&) -> core::Status { return core::fail(http_error(418, "short")); });
  // The table expects the generic 500 text here, so the exception's own message must not reach the
  // client.
  app.get("/throws", [](Context&) -> core::Status { throw std::runtime_error("bug"); });
  app.get("/forbid", [](Context& c) {
    // The redirect sets its own status over this one, hence the 302 expected for "/forbid".
    c.status(403);
    return c.redirect("/forbidden");
  });

  struct Case {
    const char* method;
    const char* target;
    int status;
    const char* body;
    const char* allow;
  };
  // A path that matches a route under another method gives 405 with the permitted methods in
  // Allow; a path matching none gives 404. The 404 text repeats the path without its query and
  // with HTML characters escaped. Method names are case-sensitive, so "get" is as unknown as
  // "PROPFIND".
  const Case cases[] = {
      {"GET", "/healthz", 200, "OK", ""},
      {"HEAD", "/healthz", 200, "OK", ""},  // the server drops the body of a HEAD reply
      {"POST", "/healthz", 405, "Method Not Allowed", "GET, HEAD"},
      {"GET", "/logout", 405, "Method Not Allowed", "POST"},
      {"GET", "/THING/", 405, "Method Not Allowed", "PUT, PATCH"},
      {"GET", "/nope?q=<b>", 404, "Cannot GET /nope", ""},
      {"GET", "/a<b>&\"'", 404, "Cannot GET /a&lt;b&gt;&amp;&#34;&#39;", ""},
      {"OPTIONS", "/elsewhere", 404, "Cannot OPTIONS /elsewhere", ""},
      {"get", "/healthz", 400, "Invalid http method", ""},
      {"PROPFIND", "/healthz", 400, "Invalid http method", ""},
      {"GET", "/fail", 500, "load current user: boom", ""},
      {"GET", "/teapot", 418, "short", ""},
      {"GET", "/throws", 500, "Internal Server Error", ""},
      {"GET", "/forbid", 302, "", ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(std::string(tc.method) + " " + tc.target);
    Response res = run(app, tc.method, tc.target);
    EXPECT_EQ(res.status, tc.status);
    EXPECT_EQ(res.body, tc.body);
    // An absent header reads as an empty string, so the rows with "" also check that no methods
    // are advertised.
    EXPECT_EQ(res.headers.get("Allow"), tc.allow);
    if (tc.status >= 400) {
      EXPECT_EQ(res.headers.get("Content-Type"), "text/plain; charset=utf-8");
    }
  }
}

// An empty value does not end the search: `form_value` goes on to the next source, and gives an
// empty string when none has the name.
TEST(App, FormValuesComeFromQueryThenUrlEncodedBodyThenMultipart) {
  App app;
  app.post("/form", [](Context& c) {
    return c.send(c.form_value("a") + "|" + c.form_value("b") + "|" + c.form_value("c") + "|" +
                  c.form_value("missing") + "|" + c.query("b"));
  });
  Request r = make_request("POST", "/form?a=from+query&b=");
  r.headers.add("Content-Type", "application/x-www-form-urlencoded");
  r.body = "a=body&b=from%20body&c=";
  // `a` is taken from the query although the body has it too, with "+" decoded to a space. `b` is
  // empty in the query and so comes from the body, while `query("b")` still sees the empty one.
  EXPECT_EQ(app.handle(r).body, "from query|from body|||");

  Request m = make_request("POST", "/form?b=q");
  m.headers.add("Content-Type", "multipart/form-data; boundary=XyZ");
  m.body =
      "--XyZ\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nmulti a\r\n"
      "--XyZ\r\nContent-Disposition: form-data; name=\"c\"; filename=\"f.txt\"\r\n"
      "Content-Type: text/plain\r\n\r\nfile body\r\n--XyZ--\r\n";
  // `a` comes from its multipart part and `b` from the query. The part named `c` carries a
  // filename, so it is a file and yields no form value.
  EXPECT_EQ(app.handle(m).body, "multi a|q|||q");
}

TEST(App, CookiesAndLocals) {
  App app;
  app.use([](Context& c) {
    c.set_local("n", 41);
    return c.next();
  });
  app.get("/", [](Context& c) {
    int* n = c.local_as<int>("n");
    // Asking for a local under a type other than the stored one gives null, not a conversion.
    std::string* wrong = c.local_as<std::string>("n");
    c.set_cookie("sid", "sid=1; path=/");
    c.set_cookie("other", "other=2");
    c.set_cookie("sid", "sid=3; path=/");
    return c.send(std::string(c.cookie("sid")) + "," + std::string(c.cookie("b")) + "," +
                  std::to_string(*n + 1) + "," + (wrong == nullptr ? "none" : "?"));
  });
  Request r = make_request("GET", "/");
  // Covers the parsing edge cases: quotes around a value are stripped, the space before ";" is
  // dropped, and only the first "=" separates name from value, so `b` is "x=y".
  r.headers.add("Cookie", "a=1; sid=\"abc\" ; b=x=y");
  Response res = app.handle(r);
  EXPECT_EQ(res.body, "abc,x=y,42,none");
  std::vector<std::string> cookies;
  for (const auto& h : res.headers) {
    if (h.name == "Set-Cookie") cookies.push_back(h.value);
  }
  // Setting "sid" again removes the earlier header and appends the new one, which is why it now
  // follows "other".
  EXPECT_EQ(cookies, (std::vector<std::string>{"other=2", "sid=3; path=/"}));
}

}  // namespace
}  // namespace halvora::web
