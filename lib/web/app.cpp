/*
 * Keeps stages, guards and routes in one ordered table and runs a request through it by way of a
 * Context, which holds the reply. Groups have no table of their own: they join their prefix to a
 * path and register with the App they point to, which must outlive them. Registration takes no
 * lock, so it has to be finished before requests are handled on several threads.
 */
#include "lib/web/app.h"

#include "lib/web/router_match.h"

namespace halvora::web {

namespace {

std::string join_path(std::string_view prefix, std::string_view path) {
  std::string out(prefix);
  // Drops one of two meeting slashes but adds none: "/api/" and "/users" give "/api/users", while
  // "/api" and "users" give "/apiusers".
  if (!out.empty() && out.back() == '/' && path.starts_with('/')) out.pop_back();
  out.append(path);
  return out.empty() ? std::string("/") : out;
}

}  // namespace

void App::use(std::string_view prefix, Handler stage) {
  add_stage(kAllMethods, prefix, std::move(stage));
}

void App::add_stage(MethodMask methods, std::string_view prefix, Handler stage) {
  entries_.push_back(Entry{methods, false, detection_path(prefix), {std::move(stage)}});
}

void App::add(MethodMask methods, std::string_view path, std::vector<Handler> handlers) {
  if (handlers.empty()) return;
  entries_.push_back(Entry{methods, true, route_pattern(path), std::move(handlers)});
}

Group App::group(std::string_view prefix, std::vector<Handler> guards) {
  if (!guards.empty()) {
    // Guards become an ordinary prefix entry, placed ahead of the routes later added through the
    // returned group.
    entries_.push_back(Entry{kAllMethods, false, detection_path(prefix), std::move(guards)});
  }
  return Group(*this, std::string(prefix));
}

void App::answer_when_busy(MethodMask methods, std::string_view path, bool prefix) {
  light_.push_back(Light{methods, detection_path(path), prefix});
}

bool App::answers_when_busy(const Request& request) const {
  if (!request.method_known) return true;  // answered at once with 400
  const std::string detection = detection_path(request.path());
  // match_route takes a place for parameters; they are dropped here, as just the yes or no counts.
  std::vector<std::pair<std::string_view, std::string_view>> params;
  for (const auto& l : light_) {
    if ((l.methods & mask_of(request.method)) == 0) continue;
    if (l.prefix ? match_prefix(l.match, detection)
                 : match_route(l.match, detection, request.path(), params)) {
      return true;
    }
  }
  return false;
}

std::size_t App::handler_count() const {
  std::size_t n = 0;
  for (const auto& e : entries_) n += e.handlers.size();
  return n;
}

namespace {

// The reply of the default error handler: status 500 or the error's own status, plain text,
// the error's text as the whole body.
void write_error_reply(Response& res, const core::Error& err) {
  int code = err.code();
  // An error code of 404 is kept; 0, 302 or 600 becomes 500.
  res.status = code >= 400 && code <= 599 ? code : 500;
  res.headers.set("Content-Type", "text/plain; charset=utf-8");
  res.body = err.text();
}

}  // namespace

Response App::handle(Request& request, int client_fd) const {
  Context c(*this, request, client_fd);
  if (!request.method_known) {
    write_error_reply(c.res_, http_error(400, "Invalid http method"));
    // res_ is a member of the Context, so without the move the return would copy the body.
    return std::move(c.res_);
  }
  core::Status st;
  // Our code throws nothing; a fault that escapes anyway (a bug) costs this request only.
  try {
    st = c.next();
  } catch (...) {
    // The exception's own text is not passed on; the client reads this fixed one.
    st = core::fail(http_error(500, "Internal Server Error"));
  }
  if (!st) write_error_reply(c.res_, st.error());
  return std::move(c.res_);
}

void Group::add(MethodMask methods, std::string_view path, std::vector<Handler> handlers) {
  app_->add(methods, join_path(prefix_, path), std::move(handlers));
}

Group Group::group(std::string_view prefix, std::vector<Handler> guards) {
  // Inside "/api", "/admin" becomes "/api/admin"; the outer guards are not copied, since the
  // prefix of their entry covers that path too.
  return app_->group(join_path(prefix_, prefix), std::move(guards));
}

}  // namespace halvora::web
