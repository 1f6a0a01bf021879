// Where in an HTML document the output is, as the escaper follows the literal text of a
// template: the state of an HTML tokenizer reduced to what decides how a value is escaped.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>

namespace halvora::tmpl::detail {

enum class State : std::uint8_t {
  Text,         // element content
  Rcdata,       // <title>, <textarea> content
  Tag,          // inside a tag, before an attribute name
  AttrName,     // inside an attribute name
  AfterName,    // after an attribute name, before '='
  BeforeValue,  // after '=', before the value
  Attr,         // inside an ordinary attribute value
  Url,          // inside a URL attribute value
  Js,           // JavaScript expression (script element or event attribute)
  JsDqStr,
  JsSqStr,
  JsTmpl,  // inside a `template literal`
  JsRegexp,
  JsLineCmt,
  JsBlockCmt,
  Css,  // style element or attribute
  CssDqStr,
  CssSqStr,
  CssCmt,
  HtmlCmt,
  Error,
};

enum class Delim : std::uint8_t { None, Dq, Sq, Space };
enum class Elem : std::uint8_t { None, Script, Style, Textarea, Title };
enum class AttrType : std::uint8_t { None, Plain, Script, Style, Url };
enum class UrlPart : std::uint8_t { None, PreQuery, Query, Unknown };
enum class JsCtx : std::uint8_t { Regexp, DivOp, Unknown };

struct Context {
  State state = State::Text;
  Delim delim = Delim::None;
  Elem elem = Elem::None;
  AttrType attr = AttrType::None;
  UrlPart url = UrlPart::None;
  JsCtx js = JsCtx::Regexp;
  bool in_regexp_class = false;  // inside [...] of a regexp literal
  std::uint8_t tmpl_braces = 0;  // open braces inside ${ } of a template literal
  bool in_tmpl_expr = false;     // inside ${ } of a template literal
  bool after_lt = false;         // text that ended in '<' (or "</", "<!"): a tag may follow
  bool name_open = false;        // a tag name that ran to the end of the text may go on
  std::string error;             // what went wrong, for State::Error

  friend bool operator==(const Context&, const Context&) = default;
  auto key() const {
    return std::tuple(state, delim, elem, attr, url, js, in_regexp_class, tmpl_braces, in_tmpl_expr,
                      after_lt, name_open);
  }
};

// What an attribute's value holds, by the attribute's name ("href" a URL, "onclick" script,
// "style" CSS, "data-src" a URL as well); Plain for anything else.
AttrType attr_type(std::string_view name);

// Follows `text` from context `c`. When `stripped` is given and the text holds HTML comments,
// it receives the text without them and `*changed` is set.
Context scan(Context c, std::string_view text, std::string* stripped, bool* changed);

// The context after a value is inserted in `c` (for example, JavaScript then expects an operator).
Context after_value(Context c);

// Joins the contexts at the end of two branches: equal contexts, or URL positions that differ
// (which become UrlPart::Unknown). Anything else gives State::Error.
Context join(const Context& a, const Context& b);

// For messages: "text", "inside a tag", "in a double-quoted URL attribute value", ...
std::string describe(const Context& c);

}  // namespace halvora::tmpl::detail
