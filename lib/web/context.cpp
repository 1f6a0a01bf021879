/*
 * Walks one request down the App's ordered entries and collects the reply. next() runs the first
 * handler of the next entry whose method mask and path fit; that handler may call next() in turn,
 * so the pipeline is a chain of nested calls and a Status returns through the callers. entry_ and
 * handler_ hold the position, which never moves back. The reply methods just fill res_, and a
 * request that no route answers ends as an error with 404 or 405. Query and body fields are parsed
 * on first use and kept.
 */
#include "lib/web/context.h"

#include <algorithm>

#include "lib/core/text.h"
#include "lib/web/app.h"
#include "lib/web/router_match.h"

namespace halvora::web {

core::Error http_error(int status, std::string text) {
  return core::Error(std::move(text), status);
}

namespace {

// Appends `text` with every byte sequence that is not UTF-8 replaced by U+FFFD, since replies
// are labelled charset=utf-8.
void append_valid_utf8(std::string& out, std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    char32_t cp = 0;
    std::size_t n = core::decode_utf8(text, pos, cp);
    // A bad byte moves the position by one, so the loop ends on any input; the two bytes FF FF
    // become two replacement characters.
    if (n == 0) {
      core::append_utf8(out, 0xFFFD);
      ++pos;
      continue;
    }
    out.append(text.substr(pos, n));
    pos += n;
  }
}

// The fields of a text, none for one that could not be read.
FormPairs fields_or_none(std::optional<FormPairs> pairs) {
  return pairs ? std::move(*pairs) : FormPairs{};
}

}  // namespace

Context::Context(const App& app, Request& request, int client_fd)
    : app_(app),
      req_(request),
      detection_(detection_path(request.path())),
      cancellation_(client_fd) {}

// The result is a view into the request's header value, valid as long as that header is unchanged.
// Names compare with case, and one pair of quotes is stripped: in `a=1; b="x y"`, b gives `x y`.
std::string_view Context::cookie(std::string_view name) const {
  for (const auto& h : req_.headers) {
    if (!core::iequals_ascii(h.name, "cookie")) continue;
    std::string_view rest = h.value;
    while (!rest.empty()) {
      auto semi = rest.find(';');
      std::string_view item = core::trim_space(rest.substr(0, semi));
      rest = semi == std::string_view::npos ? std::string_view{} : rest.substr(semi + 1);
      auto eq = item.find('=');
      if (eq == std::string_view::npos || core::trim_space(item.substr(0, eq)) != name) continue;
      std::string_view value = core::trim_space(item.substr(eq + 1));
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
        value = value.substr(1, value.size() - 2);
      }
      return value;
    }
  }
  return {};
}

std::string Context::query(std::string_view key) const {
  // A query that cannot be read is stored as an empty list, so later calls don't parse it again.
  if (!query_pairs_) query_pairs_ = fields_or_none(parse_urlencoded(req_.query()));
  const std::string* v = find_pair(*query_pairs_, key);
  return v ? *v : std::string();
}

std::string Context::form_value(std::string_view key) const {
  std::string q = query(key);
  // An empty query value counts as absent: with "?a=" and the body "a=1", the result is "1".
  if (!q.empty()) return q;
  std::string_view type = req_.headers.get("Content-Type");
  if (has_media_type(type, "application/x-www-form-urlencoded")) {
    if (!body_pairs_) body_pairs_ = fields_or_none(parse_urlencoded(req_.body));
    const std::string* v = find_pair(*body_pairs_, key);
    if (v && !v->empty()) return *v;
  }
  // For a type other than multipart/form-data the parser gives an empty list, so no separate type
  // check is needed.
  if (!multipart_pairs_) multipart_pairs_ = fields_or_none(parse_multipart(type, req_.body));
  const std::string* v = find_pair(*multipart_pairs_, key);
  return v ? *v : std::string();
}

std::string_view Context::param(std::string_view name) const {
  for (const auto& [k, v] : params_) {
    if (k == name) return v;
  }
  return {};
}

void Context::set_local(std::string key, std::any value) {
  // The map keeps its elements in place as it grows, so a pointer from local() survives new keys.
  // Setting the same key replaces the value, which ends a pointer from local_as().
  locals_.insert_or_assign(std::move(key), std::move(value));
}

std::any* Context::local(std::string_view key) {
  auto it = locals_.find(std::string(key));
  return it == locals_.end() ? nullptr : &it->second;
}

Context& Context::status(int code) {
  res_.status = code;
  return *this;
}

core::Status Context::send(std::string body) {
  res_.body = std::move(body);
  return {};
}

core::Status Context::send_status(int code) {
  res_.status = code;
  if (res_.body.empty()) res_.body = status_text(code);
  return {};
}

core::Status Context::redirect(std::string_view location, int code) {
  res_.headers.set("Location", location);
  res_.status = code;
  return {};
}

Context& Context::content_type(std::string_view value) {
  res_.headers.set("Content-Type", value);
  return *this;
}

Context& Context::set_header(std::string_view name, std::string_view value) {
  res_.headers.set(name, value);
  return *this;
}

Context& Context::add_header(std::string_view name, std::string_view value) {
  res_.headers.add(name, value);
  return *this;
}

void Context::set_cookie(std::string_view name, std::string_view set_cookie_value) {
  // The old cookie goes first, then `add` rather than `set`, since one reply may set cookies of
  // several names. `set_cookie_value` must not point into the reply's headers, which drop_cookie
  // may rebuild.
  drop_cookie(name);
  res_.headers.add("Set-Cookie", set_cookie_value);
}

namespace {

bool sets_cookie_named(const Header& h, std::string_view name) {
  // The length test keeps the index below in range, and the "=" keeps "sid" from matching
  // "sid2=x".
  return core::iequals_ascii(h.name, "set-cookie") && h.value.size() > name.size() &&
         h.value.starts_with(name) && h.value[name.size()] == '=';
}

}  // namespace

bool Context::sets_cookie(std::string_view name) const {
  return std::any_of(res_.headers.begin(), res_.headers.end(),
                     [&](const Header& h) { return sets_cookie_named(h, name); });
}

void Context::drop_cookie(std::string_view name) {
  if (!sets_cookie(name)) return;
  Headers kept;
  for (const auto& h : res_.headers) {
    if (!sets_cookie_named(h, name)) kept.add(h.name, h.value);
  }
  res_.headers = std::move(kept);
}

core::Status Context::next() {
  const auto& entries = app_.entries_;
  // Handlers of the running entry come first. With two handlers in entry 0, the first call leaves
  // entry_ at 1 and handler_ at 0, the second runs handler 1, and the third goes on to entry 1.
  if (entry_ > 0 && handler_ + 1 < entries[entry_ - 1].handlers.size()) {
    ++handler_;
    return entries[entry_ - 1].handlers[handler_](*this);
  }
  const MethodMask bit = mask_of(req_.method);
  while (entry_ < entries.size()) {
    const auto& e = entries[entry_++];
    if ((e.methods & bit) == 0) continue;
    if (e.is_route) {
      // Captures of an earlier route must not mix with this one's. Stages leave params_ alone.
      params_.clear();
      if (!match_route(e.match, detection_, req_.path(), params_)) continue;
      // Stays set even when the route passes the request on, so the end then gives 404 and not
      // 405.
      matched_route_ = true;
    } else if (!match_prefix(e.match, detection_)) {
      continue;
    }
    handler_ = 0;
    // Relies on every entry holding at least one handler.
    return e.handlers[0](*this);
  }

  // The end of the pipeline: no route answered.
  if (!matched_route_) {
    // Looks at the routes again without the method test, to tell a wrong method from an unknown
    // path. Captures go to `scratch`, so params_ is untouched.
    MethodMask allowed = 0;
    std::vector<std::pair<std::string_view, std::string_view>> scratch;
    for (const auto& e : entries) {
      if (e.is_route && match_route(e.match, detection_, req_.path(), scratch))
        allowed |= e.methods;
      scratch.clear();
    }
    if (allowed != 0) {
      std::string allow;
      for (int m = 0; m < kMethodCount; ++m) {
        if ((allowed & (1u << m)) == 0) continue;
        if (!allow.empty()) allow += ", ";
        allow += web::method_name(static_cast<Method>(m));
      }
      // Allow goes on the reply itself, while the status 405 travels in the error.
      res_.headers.set("Allow", allow);
      return core::fail(http_error(405, "Method Not Allowed"));
    }
  }
  std::string text = "Cannot ";
  text.append(req_.method_name).append(" ");
  std::string escaped;
  // The path comes from the client, so its markup is escaped before it enters the message: "/<b>"
  // reads "/&lt;b&gt;".
  core::escape_html(escaped, req_.path());
  append_valid_utf8(text, escaped);
  return core::fail(http_error(404, std::move(text)));
}

}  // namespace halvora::web
