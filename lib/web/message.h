// The request and response as handlers see them: plain values, independent of the HTTP stack.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "lib/web/method.h"

namespace halvora::web {

struct Header {
  std::string name;
  std::string value;
};

// Header fields in arrival (or writing) order; names compare without regard to ASCII case.
class Headers {
 public:
  // The first value under `name`, or empty text.
  std::string_view get(std::string_view name) const;
  bool has(std::string_view name) const;
  // Replaces every field under `name` with one field.
  void set(std::string_view name, std::string_view value);
  void add(std::string_view name, std::string_view value);
  void remove(std::string_view name);
  void clear() { items_.clear(); }

  auto begin() const { return items_.begin(); }
  auto end() const { return items_.end(); }
  std::size_t size() const { return items_.size(); }

 private:
  std::vector<Header> items_;
};

struct Request {
  // The method token as received; `method` is meaningful only when `method_known`.
  std::string method_name;
  Method method = Method::kGet;
  bool method_known = false;
  // The request target as received: path and query, percent-escapes intact.
  std::string target;
  Headers headers;
  std::string body;
  unsigned version = 11;  // 10 or 11
  bool keep_alive = true;

  // The target up to "?" and the text after it.
  std::string_view path() const;
  std::string_view query() const;
};

struct Response {
  int status = 200;
  Headers headers;
  std::string body;
};

// The reason phrase of a status code ("OK", "Not Found", "Request Entity Too Large" for 413);
// "Unknown" for codes without one.
std::string_view status_text(int code);

}  // namespace halvora::web
