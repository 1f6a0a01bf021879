/*
 * Gives tests handles on the server's inside: routes that write and read the session, show the
 * template data, or hold and break a handler. Session and flash routes go through the same
 * middleware functions the application has, and an error from them is returned as the handler's
 * status. Gate lets a test line up handlers in /test/gate and release them together.
 */
#include "tests/e2e/test_routes.h"

#include <chrono>
#include <stdexcept>
#include <thread>

#include "src/http/middleware/current_user.h"
#include "src/http/middleware/flash.h"
#include "src/http/middleware/internal.h"
#include "src/http/middleware/session.h"
#include "src/http/middleware/template_data.h"

namespace halvora::e2e {

void Gate::open() {
  {
    core::MutexLock lock(mu_);
    open_ = true;
  }
  cv_.notify_all();
}

// Counts arrivals and never subtracts, so waiting_ is the total that has passed through here,
// including calls made after open().
void Gate::pass() {
  core::MutexLock lock(mu_);
  ++waiting_;
  // Wakes await_waiting(), which shares this condition variable with the handlers; each side
  // rechecks its own condition.
  cv_.notify_all();
  cv_.wait(mu_, [this]() HALVORA_REQUIRES(mu_) { return open_; });
}

void Gate::await_waiting(int n) {
  core::MutexLock lock(mu_);
  cv_.wait(mu_, [&]() HALVORA_REQUIRES(mu_) { return waiting_ >= n; });
}

// The gate is captured as a plain pointer, so it must outlive the serving of requests.
void add_test_routes(web::App& app, Gate* gate) {
  namespace mw = http::middleware;
  app.get("/test/flash", [](web::Context& c) -> core::Status {
    if (auto st = mw::SetFlashSuccess(c, c.query("msg")); !st) return st;
    return c.redirect("/test/show");
  });
  // What logging out does to the session, on a route of the test server's own.
  app.post("/test/logout", [](web::Context& c) -> core::Status {
    // The user is removed first; if that fails, no flash is stored.
    if (auto st = mw::ClearSessionUser(c); !st) return st;
    if (auto st = mw::SetFlashSuccess(c, "Logout effettuato"); !st) return st;
    return c.redirect("/login");
  });
  app.get("/test/show", [](web::Context& c) {
    auto& data = mw::detail::templateData(c);
    auto text = [&](const char* key) -> std::string {
      auto it = data.find(key);
      if (it == data.end()) return "<absent>";
      const std::string* s = it->second.if_string();
      return s ? *s : "<not text>";
    };
    return c.send("flash=" + text("FlashSuccess") + ";build=" + text("BuildHash"));
  });
  app.get("/test/remember", [](web::Context& c) -> core::Status {
    auto store = mw::detail::session_store(c);
    if (!store) return core::fail(store.error());
    std::string value = c.query("v");
    return (*store)->update(c, web::SessionEdit().set("test_value", value));
  });
  app.get("/test/recall", [](web::Context& c) -> core::Status {
    auto store = mw::detail::session_store(c);
    if (!store) return core::fail(store.error());
    auto value = (*store)->get(c, "test_value");
    if (!value) return core::fail(value.error());
    return c.send(value->value_or("<absent>"));
  });
  app.get("/test/sleep", [](web::Context& c) {
    int ms = std::atoi(c.query("ms").c_str());
    // Limits the wait to ten seconds: ms=20000 sleeps 10000, while negative or non-numeric text
    // sleeps 0.
    std::this_thread::sleep_for(std::chrono::milliseconds(std::clamp(ms, 0, 10'000)));
    return c.send("slept");
  });
  app.get("/test/gate", [gate](web::Context& c) {
    if (gate != nullptr) gate->pass();
    return c.send("passed");
  });
  app.get("/test/throw", [](web::Context&) -> core::Status { throw std::runtime_error("bug"); });
}

}  // namespace halvora::e2e
