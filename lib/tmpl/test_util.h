// Shared by the template tests: one-text sets and a small data fixture.
#pragma once

#include <string>
#include <string_view>

#include "lib/tmpl/template.h"

namespace halvora::tmpl::testing {

// Parses `text` as the template "t" and executes it; the output, or "ERROR: <text>".
inline std::string render(std::string_view text, const Value& data, Mode mode = Mode::kText) {
  Source src{"t", std::string(text)};
  auto set = parse_sources(std::span(&src, 1), mode);
  if (!set) return "ERROR: " + set.error().text();
  auto out = set->execute("t", data);
  if (!out) return "ERROR: " + out.error().text();
  return *out;
}

// A user record, a page record holding a list of users, and a map around them.
inline Value fixture() {
  static auto props = RecordType::make("UserProperties", {"UserId", "Lang", "Dark"});
  static auto user = RecordType::make("User", {"ID", "Email", "Role", "Properties", "Tags"});
  static auto page = RecordType::make("UsersPage", {"Users", "Total", "TotalPages", "HasNext"});
  Value ada = user->value(
      {"u1", "ada@example.com", "admin", props->value({"u1", "it", true}), List{"a", "b"}});
  Value bob = user->value({"u2", "bob@example.com", "user", props->value({"", "", false}), List{}});
  return Map{
      {"Title", "Home"},
      {"Count", 3},
      {"Zero", 0},
      {"Pi", 3.5},
      {"Empty", ""},
      {"True", true},
      {"False", false},
      {"Null", nullptr},
      {"List", List{"x", "y", "z"}},
      {"EmptyList", List{}},
      {"Map", Map{{"b", 2}, {"a", 1}}},
      {"EmptyMap", Map{}},
      {"User", ada},
      {"PageData", page->value({List{ada, bob}, 2, 1, false})},
      {"Html", SafeHtml{"<b>bold</b>"}},
  };
}

}  // namespace halvora::tmpl::testing
