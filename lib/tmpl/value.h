// The data that templates read: null, bool, integer, double, string, time, list, map, record,
// and pre-escaped HTML. Values are immutable; lists, maps and records are shared on copy.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "lib/core/error.h"
#include "lib/core/time.h"

namespace halvora::tmpl {

class Value;
class RecordType;

using List = std::vector<Value>;
// Maps are ordered by key, so `range` over a map visits keys in sorted order.
using Map = std::map<std::string, Value, std::less<>>;

// A point in time with the zone offset it is shown in. Prints as "2025-03-01 14:05:09 UTC"
// or "2025-03-01 14:05:09 +01:00".
using Time = core::ZonedTime;

// HTML that the application vouches for: inserted unescaped in element text. Never build one
// from user input.
struct SafeHtml {
  std::string html;
  friend bool operator==(const SafeHtml&, const SafeHtml&) = default;
};

// Values that the application vouches for in one context each; everywhere else they are
// escaped like plain text. Never build one from user input.
// A URL inserted where a URL starts without the scheme check (still escaped for its attribute).
struct SafeUrl {
  std::string url;
  friend bool operator==(const SafeUrl&, const SafeUrl&) = default;
};
// One or more whole attributes (`name="value"`), inserted as they are inside a tag.
struct SafeAttr {
  std::string attr;
  friend bool operator==(const SafeAttr&, const SafeAttr&) = default;
};
// CSS inserted as it is where a CSS value goes (not inside CSS strings or url()).
struct SafeCss {
  std::string css;
  friend bool operator==(const SafeCss&, const SafeCss&) = default;
};
// A JavaScript expression inserted as it is where an expression goes (not inside strings).
struct SafeJs {
  std::string js;
  friend bool operator==(const SafeJs&, const SafeJs&) = default;
};

struct Record {
  std::shared_ptr<const RecordType> type;
  std::vector<Value> fields;  // in the order of type->fields()
};

class Value {
 public:
  enum class Kind {
    kNull,
    kBool,
    kInt,
    kDouble,
    kString,
    kTime,
    kList,
    kMap,
    kRecord,
    kSafeHtml,
    kSafeUrl,
    kSafeAttr,
    kSafeCss,
    kSafeJs
  };

  Value() = default;
  Value(std::nullptr_t) {}
  Value(bool b) : v_(b) {}
  template <typename I>
  requires(std::is_integral_v<I> && !std::is_same_v<I, bool> && !std::is_same_v<I, char>) Value(I i)
      : v_(static_cast<std::int64_t>(i)) {}
  Value(double d) : v_(d) {}
  Value(std::string s) : v_(std::move(s)) {}
  Value(std::string_view s) : v_(std::string(s)) {}
  Value(const char* s) : v_(std::string(s)) {}
  Value(Time t) : v_(t) {}
  Value(core::Instant t) : v_(Time{t, 0}) {}  // shown in UTC
  Value(SafeHtml h) : v_(std::move(h)) {}
  Value(SafeUrl u) : v_(std::move(u)) {}
  Value(SafeAttr a) : v_(std::move(a)) {}
  Value(SafeCss c) : v_(std::move(c)) {}
  Value(SafeJs j) : v_(std::move(j)) {}
  Value(List l) : v_(std::make_shared<const List>(std::move(l))) {}
  Value(Map m) : v_(std::make_shared<const Map>(std::move(m))) {}
  Value(Record r) : v_(std::make_shared<const Record>(std::move(r))) {}

  // The instant shown in the server's local zone.
  static Value local_time(core::Instant t);

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  bool is_null() const { return kind() == Kind::kNull; }

  // Typed access; nullptr when the value has another kind.
  const bool* if_bool() const { return std::get_if<bool>(&v_); }
  const std::int64_t* if_int() const { return std::get_if<std::int64_t>(&v_); }
  const double* if_double() const { return std::get_if<double>(&v_); }
  const std::string* if_string() const { return std::get_if<std::string>(&v_); }
  const Time* if_time() const { return std::get_if<Time>(&v_); }
  const SafeHtml* if_safe_html() const { return std::get_if<SafeHtml>(&v_); }
  const SafeUrl* if_safe_url() const { return std::get_if<SafeUrl>(&v_); }
  const SafeAttr* if_safe_attr() const { return std::get_if<SafeAttr>(&v_); }
  const SafeCss* if_safe_css() const { return std::get_if<SafeCss>(&v_); }
  const SafeJs* if_safe_js() const { return std::get_if<SafeJs>(&v_); }
  // The text of a string or of any trusted value; nullptr for other kinds.
  const std::string* if_text() const;
  const List* if_list() const;
  const Map* if_map() const;
  const Record* if_record() const;

  // Template truth: false for null, false, 0, 0.0, "", and empty lists and maps.
  bool truthy() const {
    // Conditions mostly test booleans and records (the answers of comparisons, a `with` of a
    // field): those are answered here, the rest out of line.
    if (const bool* b = if_bool()) return *b;
    if (kind() == Kind::kRecord) return true;
    return truthy_other();
  }

 private:
  bool truthy_other() const;

  std::variant<std::monostate, bool, std::int64_t, double, std::string, Time,
               std::shared_ptr<const List>, std::shared_ptr<const Map>,
               std::shared_ptr<const Record>, SafeHtml, SafeUrl, SafeAttr, SafeCss, SafeJs>
      v_;
};

// A record type: a name and its ordered field names, described once by the application:
//   auto user_type = tmpl::RecordType::make("User", {"ID", "Email", "Role"});
//   tmpl::Value u = user_type->value({id, email, role});
class RecordType : public std::enable_shared_from_this<RecordType> {
 public:
  static std::shared_ptr<const RecordType> make(std::string name,
                                                std::vector<std::string> field_names);

  const std::string& name() const { return name_; }
  const std::vector<std::string>& fields() const { return fields_; }
  // Index of the field called `field`, or -1.
  int index_of(std::string_view field) const;

  // A record of this type; `fields` in the order of fields(). Missing trailing fields are null,
  // extra ones are an error.
  core::Result<Value> make_value(std::vector<Value> fields) const;
  // The same for callers that always pass the right number of fields (checked by assert).
  Value value(std::vector<Value> fields) const;

 private:
  RecordType(std::string name, std::vector<std::string> fields)
      : name_(std::move(name)), fields_(std::move(fields)) {}
  std::string name_;
  std::vector<std::string> fields_;
};

}  // namespace halvora::tmpl
