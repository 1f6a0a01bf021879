// Template sets: files parsed together into named templates, executed into text.
// `Mode::kHtml` escapes every inserted value for its HTML context (element text, attribute,
// URL, script, style), decided when the set is parsed; `Mode::kText` inserts values as they are.
// A value that begins an attribute value the template left unquoted is written quoted. A
// template whose text a browser could read in more than one way where a value goes (a tag or
// end tag split by a branch, a URL scheme built from pieces, an ambiguous '/' in a script, a
// value in a javascript: URL or inside <svg><script>) is refused when the set is parsed.
// SafeHtml, SafeUrl, SafeAttr, SafeCss and SafeJs are trusted only in their own context.
// Null values (a missing map key among them) print as nothing in both modes.
// A Set owns its parsed text; it is immutable after parsing and may be executed concurrently.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lib/core/error.h"
#include "lib/tmpl/value.h"

namespace halvora::tmpl {

enum class Mode { kText, kHtml };

// A template text that did not come from a file (tests, built-in texts).
struct Source {
  std::string name;  // the template's name, such as "layout.html"
  std::string text;
};

// Bounds on one execution, so that a hostile template cannot run for ever.
struct Limits {
  int max_call_depth = 100;            // nested {{template}} calls
  int max_nesting = 1000;              // nested structures and calls together (stack depth)
  std::size_t max_output = 64 << 20;   // bytes of output
  std::size_t max_steps = 50'000'000;  // evaluated nodes
};

namespace detail {
struct SetImpl;
}

class Set {
 public:
  Set(Set&&) noexcept;
  Set& operator=(Set&&) noexcept;
  ~Set();

  // Executes the template `name` with `data` as its dot. Errors name the template, the line and
  // the cause: "template: page.html:3: executing \"page.html\" at <.Emial>: can't evaluate field
  // Emial in type User".
  core::Result<std::string> execute(std::string_view name, const Value& data,
                                    const Limits& limits = {}) const;
  // The same, appending to `out` (which keeps whatever was written on failure).
  core::Status execute_into(std::string& out, std::string_view name, const Value& data,
                            const Limits& limits = {}) const;

  bool has(std::string_view name) const;

 private:
  friend core::Result<Set> parse_owned(std::vector<Source>, Mode, std::string_view);
  friend core::Result<Set> parse_files(std::span<const std::string_view>, Mode, std::string_view);
  explicit Set(std::unique_ptr<detail::SetImpl> impl);
  // Escapes (HTML) or links (text) the parsed templates of `impl` and makes the set.
  static core::Result<Set> finish(std::unique_ptr<detail::SetImpl> impl, std::string_view entry);
  std::unique_ptr<detail::SetImpl> impl_;
};

// Reads and parses the files in order into one set. Each file's template is named after its
// base name ("web/templates/layout.html" gives "layout.html"); every {{define}} adds a template,
// and a later non-empty definition of a name replaces an earlier one ({{block}} overriding).
// Errors: "open <path>: <reason>" for an unreadable file, "template: <name>:<line>: <cause>"
// for a syntax or escaping error. Nothing is cached.
// With an `entry`, the set is made to execute that template only: in HTML mode the escaping
// pass follows it and the templates it calls, and leaves the others alone (their errors do not
// fail the parse; executing them is an error).
core::Result<Set> parse_files(std::span<const std::string> paths, Mode mode,
                              std::string_view entry = {});
core::Result<Set> parse_files(std::span<const std::string_view> paths, Mode mode,
                              std::string_view entry = {});
inline core::Result<Set> parse_files(std::initializer_list<std::string> paths, Mode mode,
                                     std::string_view entry = {}) {
  return parse_files(std::span(paths.begin(), paths.size()), mode, entry);
}
core::Result<Set> parse_sources(std::span<const Source> sources, Mode mode,
                                std::string_view entry = {});
// The same, taking the texts over.
core::Result<Set> parse_owned(std::vector<Source> sources, Mode mode, std::string_view entry);
inline core::Result<Set> parse_owned(std::vector<Source> sources, Mode mode) {
  return parse_owned(std::move(sources), mode, {});
}

}  // namespace halvora::tmpl
