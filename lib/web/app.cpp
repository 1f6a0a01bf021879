#include "lib/web/app.h"

#include "lib/web/router_match.h"

namespace halvora::web {

namespace {

std::string join_path(std::string_view prefix, std::string_view path) {
  std::string out(prefix);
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
    entries_.push_back(Entry{kAllMethods, false, detection_path(prefix), std::move(guards)});
  }
  return Group(*this, std::string(prefix));
}

std::size_t App::handler_count() const {
  std::size_t n = 0;
  for (const auto& e : entries_) n += e.handlers.size();
  return n;
}

void write_error_reply(Response& res, const core::Error& err) {
  int code = err.code();
  res.status = code >= 400 && code <= 599 ? code : 500;
  res.headers.set("Content-Type", "text/plain; charset=utf-8");
  res.body = err.text();
}

Response App::handle(Request& request) const {
  Context c(*this, request);
  if (!request.method_known) {
    write_error_reply(c.res_, http_error(400, "Invalid http method"));
    return std::move(c.res_);
  }
  core::Status st;
  // Our code throws nothing; a fault that escapes anyway (a bug) costs this request only.
  try {
    st = c.next();
  } catch (...) {
    st = core::fail(http_error(500, "Internal Server Error"));
  }
  if (!st) write_error_reply(c.res_, st.error());
  return std::move(c.res_);
}

void Group::add(MethodMask methods, std::string_view path, std::vector<Handler> handlers) {
  app_->add(methods, join_path(prefix_, path), std::move(handlers));
}

Group Group::group(std::string_view prefix, std::vector<Handler> guards) {
  return app_->group(join_path(prefix_, prefix), std::move(guards));
}

}  // namespace halvora::web
