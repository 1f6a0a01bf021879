// One request on its way through the pipeline: what handlers read (method, path, query, form,
// params, cookies, locals) and write (status, headers, body), and `next` to pass it on.
#pragma once

#include <any>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "lib/core/error.h"
#include "lib/web/form.h"
#include "lib/web/message.h"
#include "lib/web/request_cancellation.h"

namespace halvora::web {

class Context;
class App;

// Every stage, guard and handler: answers the request or passes it on with `c.next()`, and
// gives back an error or nothing.
using Handler = std::function<core::Status(Context&)>;

// An error that carries its own reply status (404, 405, 413, ...).
core::Error http_error(int status, std::string text);

class Context {
 public:
  // `client_fd`: the client's socket, watched for a hang-up by cancellation(); -1 for none.
  Context(const App& app, Request& request, int client_fd = -1);
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  // --- the request
  const Request& request() const { return req_; }
  Method method() const { return req_.method; }
  std::string_view method_name() const { return req_.method_name; }
  // The path as received: percent-escapes intact, letter case kept, without the query.
  std::string_view path() const { return req_.path(); }
  std::string_view header(std::string_view name) const { return req_.headers.get(name); }
  // The value of the first cookie called `name`, or empty text.
  std::string_view cookie(std::string_view name) const;
  std::string_view body() const { return req_.body; }
  // A decoded value of the query string alone; empty when absent.
  std::string query(std::string_view key) const;
  // A form value: the query string first, then a URL-encoded body, then a multipart body; the
  // first non-empty value wins; empty when absent.
  std::string form_value(std::string_view key) const;
  // A ":name" path parameter of the matched route, undecoded; empty when there is none.
  std::string_view param(std::string_view name) const;

  // A context for slow work on the request's behalf (a mail delivery): it ends when the client
  // closes its connection meanwhile, and when the pipeline has returned.
  core::Cancellation cancellation() { return cancellation_.get(); }

  // --- request locals, alive until the reply is written
  void set_local(std::string key, std::any value);
  std::any* local(std::string_view key);
  // The local under `key` when it holds a T, else nullptr.
  template <typename T>
  T* local_as(std::string_view key) {
    std::any* a = local(key);
    return a == nullptr ? nullptr : std::any_cast<T>(a);
  }

  // --- the reply
  Response& response() { return res_; }
  Context& status(int code);
  int status_code() const { return res_.status; }
  // Replaces the body.
  core::Status send(std::string body);
  // Sets the status; a reply without a body then carries the status text ("OK").
  core::Status send_status(int code);
  // "Location" and status 302 (or `code`), overriding any status set before.
  core::Status redirect(std::string_view location, int code = 302);
  Context& content_type(std::string_view value);
  Context& set_header(std::string_view name, std::string_view value);
  Context& add_header(std::string_view name, std::string_view value);
  // Writes "Set-Cookie: <set_cookie_value>", replacing an earlier one for the same cookie name,
  // so that a reply carries each cookie once.
  void set_cookie(std::string_view name, std::string_view set_cookie_value);
  // Whether the reply carries a "Set-Cookie" for the cookie `name`.
  bool sets_cookie(std::string_view name) const;
  // Removes the "Set-Cookie" written for the cookie `name`, if any.
  void drop_cookie(std::string_view name);

  // Runs the rest of the pipeline: the next handler of this route or stage, else the next
  // matching stage or route; at the end, the 404 or 405 error.
  core::Status next();

 private:
  friend class App;
  const App& app_;
  Request& req_;
  Response res_;
  std::string detection_;  // lower-cased path without one trailing "/", for matching
  std::size_t entry_ = 0;  // index of the running entry + 1; 0 before the first
  std::size_t handler_ = 0;
  bool matched_route_ = false;
  std::vector<std::pair<std::string_view, std::string_view>> params_;
  std::unordered_map<std::string, std::any> locals_;
  mutable std::optional<FormPairs> query_pairs_;
  mutable std::optional<FormPairs> body_pairs_;
  mutable std::optional<FormPairs> multipart_pairs_;
  RequestCancellation cancellation_;
};

}  // namespace halvora::web
