// The insides of a Set: the source texts, the parsed templates by name, and the escaped
// instances that execution walks.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory_resource>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/core/error.h"
#include "lib/tmpl/ast.h"
#include "lib/tmpl/template.h"

namespace halvora::tmpl::detail {

// How an action's value is written: a context escaper, then (inside an attribute value) the
// HTML escaping of that attribute's quoting.
enum class EscKind : std::uint8_t {
  kRaw,
  kText,
  kRcdata,
  kAttrName,
  kUrlStart,   // checked for its scheme
  kUrlScheme,  // after text that may be part of a scheme: must not bring a ':'
  kUrlPath,
  kUrlQuery,
  kJsVal,
  kJsStr,
  kJsRegexp,
  kJsTmpl,
  kCssVal,
  kCssStr,
  kSrcdoc,     // an HTML document inside an attribute
  kHxTrigger,  // htmx trigger names and modifiers, never a [filter]
  kDrop
};
// Unquoted: white space, '=' and '`' as references too. UnquotedHtml: the same for text that
// is already HTML-escaped (only those three are added).
enum class Wrap : std::uint8_t { kNone, kQuoted, kUnquoted, kUnquotedHtml };

struct Esc {
  EscKind kind = EscKind::kRaw;
  Wrap wrap = Wrap::kNone;
  // The value follows a '&' that template text left open: its first character must not
  // complete a character reference.
  bool guard_ref = false;
};

// A template as escaped for one starting context. In text mode `escs` and `texts` stay empty.
struct Instance {
  Instance(const Template* t, const ArenaAlloc& a) : tmpl(t), escs(a), calls(a), texts(a) {}
  const Template* tmpl = nullptr;
  ArenaVector<Esc> escs;                // per action slot
  ArenaVector<int> calls;               // per {{template}} slot: instance index, or -1
  ArenaVector<std::string_view> texts;  // per text slot (HTML comments removed)
};

struct Entry {
  int instance = -1;
  std::optional<core::Error> error;  // why the template cannot be executed on its own
};

struct SetImpl {
  // Declared first, so it outlives everything carved from it.
  Arena arena;
  Mode mode = Mode::kText;
  std::pmr::deque<std::string> sources{arena.alloc()};
  std::size_t source_bytes = 0;
  std::pmr::deque<Value> literals{arena.alloc()};
  std::pmr::deque<Template> templates{arena.alloc()};
  // Keyed by the templates' names, which live in the arena.
  std::pmr::map<std::string_view, const Template*> by_name{arena.alloc()};
  std::pmr::deque<Instance> instances{arena.alloc()};
  std::pmr::map<std::string_view, Entry> entries{arena.alloc()};
  std::pmr::deque<std::string> owned_texts{arena.alloc()};

  SetImpl() = default;
  SetImpl(const SetImpl&) = delete;
  SetImpl& operator=(const SetImpl&) = delete;
};

}  // namespace halvora::tmpl::detail
