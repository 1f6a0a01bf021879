// The HTTP application: stages, group guards and routes in registration order, and the
// pipeline that runs a request through them. Built once at start-up, then only read.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "lib/web/context.h"
#include "lib/web/message.h"
#include "lib/web/method.h"

namespace halvora::web {

class App;

// Routes registered under a common prefix, whose guards ran when the group was created.
class Group {
 public:
  template <typename... H>
  void get(std::string_view path, H&&... handlers);
  template <typename... H>
  void post(std::string_view path, H&&... handlers);
  void add(MethodMask methods, std::string_view path, std::vector<Handler> handlers);
  Group group(std::string_view prefix, std::vector<Handler> guards = {});

 private:
  friend class App;
  Group(App& app, std::string prefix) : app_(&app), prefix_(std::move(prefix)) {}
  App* app_;
  std::string prefix_;
};

class App {
 public:
  App() = default;
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // A stage for every method and path.
  void use(Handler stage) { use("/", std::move(stage)); }
  // A stage for every method and every path beginning with `prefix`.
  void use(std::string_view prefix, Handler stage);
  // A stage limited to some methods (the static files answer GET and HEAD only).
  void add_stage(MethodMask methods, std::string_view prefix, Handler stage);

  // A route: the whole path must match `path` (letter case and a trailing "/" ignored; ":name"
  // stands for one segment). Handlers run in order, each passing on with `next`.
  void add(MethodMask methods, std::string_view path, std::vector<Handler> handlers);
  template <typename... H>
  void get(std::string_view path, H&&... handlers) {
    add(kGetHead, path, {Handler(std::forward<H>(handlers))...});
  }
  template <typename... H>
  void post(std::string_view path, H&&... handlers) {
    add(mask_of(Method::kPost), path, {Handler(std::forward<H>(handlers))...});
  }

  // A group: its guards run, here in the order of registration, for every request of any
  // method whose path begins with `prefix`, also when no route of the group matches.
  Group group(std::string_view prefix, std::vector<Handler> guards = {});

  // Requests the server keeps answering when every worker is busy (their pipeline never waits
  // on a peer: the health check, static files); every other request then gets a prompt 503.
  // `path` matches as a route does, or as a stage's prefix when `prefix` is true.
  void answer_when_busy(MethodMask methods, std::string_view path, bool prefix = false);
  bool answers_when_busy(const Request& request) const;

  // Number of handlers registered (stages, guards and route handlers).
  std::size_t handler_count() const;

  // Runs the pipeline and gives the reply; errors become the default error reply. A method
  // outside the recognised ones answers 400 "Invalid http method" without running any stage.
  // `client_fd` is the client's socket, which the request's cancellation watches (-1: none).
  Response handle(Request& request, int client_fd = -1) const;

 private:
  friend class Context;
  struct Entry {
    MethodMask methods;
    bool is_route;      // a route of the table (stages and guards are not)
    std::string match;  // detection form of the prefix or pattern
    std::vector<Handler> handlers;
  };
  std::vector<Entry> entries_;
  struct Light {
    MethodMask methods;
    std::string match;  // detection form
    bool prefix;
  };
  std::vector<Light> light_;
};

template <typename... H>
void Group::get(std::string_view path, H&&... handlers) {
  add(kGetHead, path, {Handler(std::forward<H>(handlers))...});
}
template <typename... H>
void Group::post(std::string_view path, H&&... handlers) {
  add(mask_of(Method::kPost), path, {Handler(std::forward<H>(handlers))...});
}

}  // namespace halvora::web
