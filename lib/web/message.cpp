/*
 * Header lookup and editing, splitting of the request target, and reason phrases. The views from
 * get(), path() and query() point into the object's own strings and last only until those change.
 */
#include "lib/web/message.h"

#include <algorithm>
#include <boost/beast/http/status.hpp>
#include <ostream>  // before Beast, which needs it

#include "lib/core/text.h"

namespace halvora::web {

std::string_view Headers::get(std::string_view name) const {
  for (const auto& h : items_) {
    if (core::iequals_ascii(h.name, name)) return h.value;
  }
  return {};
}

bool Headers::has(std::string_view name) const {
  return std::any_of(items_.begin(), items_.end(),
                     [&](const Header& h) { return core::iequals_ascii(h.name, name); });
}

void Headers::set(std::string_view name, std::string_view value) {
  // Removing first drops every spelling of the name, and the new field goes to the end. `value`
  // must not be a view into a field removed here.
  remove(name);
  add(name, value);
}

void Headers::add(std::string_view name, std::string_view value) {
  items_.push_back(Header{std::string(name), std::string(value)});
}

void Headers::remove(std::string_view name) {
  std::erase_if(items_, [&](const Header& h) { return core::iequals_ascii(h.name, name); });
}

std::string_view Request::path() const {
  std::string_view t = target;
  return t.substr(0, t.find('?'));
}

std::string_view Request::query() const {
  std::string_view t = target;
  auto q = t.find('?');
  // "/a?" and "/a" both give an empty query.
  return q == std::string_view::npos ? std::string_view{} : t.substr(q + 1);
}

std::string_view status_text(int code) {
  if (code < 100 || code > 999) return "Unknown";
  // The status line of an oversized body says what its reply body says.
  if (code == 413) return "Request Entity Too Large";
  auto reason = boost::beast::http::obsolete_reason(static_cast<boost::beast::http::status>(code));
  // Beast answers an unassigned code with this placeholder, which must not reach a status line.
  if (reason.empty() || reason == "<unknown-status>") return "Unknown";
  return {reason.data(), reason.size()};
}

}  // namespace halvora::web
