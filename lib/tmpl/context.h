// Where in an HTML document the output is, as the escaper follows the literal text of a
// template: the state of an HTML tokenizer reduced to what decides how a value is escaped.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace halvora::tmpl::detail {

enum class State : std::uint8_t {
  kText,         // element content
  kRcdata,       // <title>, <textarea> content
  kRawText,      // <noscript>, <iframe>, <xmp>, <noembed>, <noframes>, <plaintext> content
  kTag,          // inside a tag, before an attribute name
  kTagJoin,      // inside a tag, where branches ended in different parts of it (`tag_alts`)
  kAttrName,     // inside an attribute name
  kAfterName,    // after an attribute name, before '='
  kBeforeValue,  // after '=', before the value
  kAttr,         // inside an ordinary attribute value
  kUrl,          // inside a URL attribute value
  kJs,           // JavaScript expression (script element or event attribute)
  kJsDqStr,
  kJsSqStr,
  kJsTmpl,  // inside a `template literal`
  kJsRegexp,
  kJsLineCmt,
  kJsBlockCmt,
  kCss,  // style element or attribute
  kCssDqStr,
  kCssSqStr,
  kCssUrl,  // inside an unquoted url( ) of CSS
  kCssCmt,
  kHtmlCmt,
  kBogusCmt,  // <!x ...>, <?...>, </ ...>: a comment up to the next '>'
  kError,
};

// Space: an unquoted value written in the template. Synth: a value that the template left
// unquoted but that starts with an action; the output quotes it.
enum class Delim : std::uint8_t { kNone, kDq, kSq, kSpace, kSynth };
enum class Elem : std::uint8_t {
  kNone,
  kScript,
  kStyle,
  kTextarea,
  kTitle,
  kNoscript,
  kIframe,
  kXmp,
  kNoembed,
  kNoframes,
  kPlaintext,
  kSvg,      // <svg> and <math>: their content is foreign
  kAnimate,  // SVG <animate>, <set>, ...: the animated values may be URLs
};
enum class AttrType : std::uint8_t {
  kNone,
  kPlain,
  kScript,
  kStyle,
  kUrl,
  kSrcdoc,         // a whole HTML document
  kScriptType,     // type of a <script>: decides what its content is
  kHxTrigger,      // htmx trigger list; [...] filters in it are JavaScript
  kAttrNameValue,  // an attribute name as a value (SVG attributeName)
};
// None: nothing but white space yet. Scheme: text that may still be (or end) a scheme.
// Script: a javascript: URL written in the template.
enum class UrlPart : std::uint8_t { kNone, kScheme, kPreQuery, kQuery, kUnknown, kScript };
enum class JsCtx : std::uint8_t { kRegexp, kDivOp, kUnknown };
// The HTML tokenizer's view of script content: after "<!--" a "</script>" may not end it.
enum class ScriptHtml : std::uint8_t { kNormal, kEscaped, kDoubleEscaped };

constexpr std::size_t kMaxTmplNesting = 8;
// Bits of EscapeContext::tag_alts.
constexpr std::uint8_t kTagAltTag = 1, kTagAltAfterName = 2, kTagAltAttrName = 4;
constexpr std::size_t kTailMax = 8;

// Everything that decides how the rest of a template is read, in bytes without padding, so
// that contexts copy as plain memory and compare and hash as one block (`key`). The text of
// an error lives outside the scanned state: `error` points at a literal or at a text that the
// caller of `scan` keeps.
struct EscapeContext {
  std::uint32_t paren_ctrl = 0;  // per open parenthesis: it follows if/while/for/with
  State state = State::kText;
  Delim delim = Delim::kNone;
  Elem elem = Elem::kNone;
  AttrType attr = AttrType::kNone;
  UrlPart url = UrlPart::kNone;
  JsCtx js = JsCtx::kRegexp;
  ScriptHtml script_html = ScriptHtml::kNormal;
  bool in_regexp_class = false;  // inside [...] of a regexp literal
  bool after_lt = false;         // text that ended in '<' (or "</", "<!"): a tag may follow
  bool name_open = false;        // a tag name that ran to the end of the text may go on
  bool amp_open = false;         // an attribute value that ended in a partial "&name"
  bool html_script = false;      // inside a <script> whose type holds HTML
  bool script_is_html = false;   // the <script> tag being read has an HTML type
  bool script_typed = false;     // ... and its type attribute has been read (the first counts)
  bool cdata = false;            // BogusCmt: a CDATA section of foreign content, up to "]]>"
  bool srcdoc_markup = false;    // the srcdoc value so far holds markup
  bool hx_filter = false;        // inside [...] of an hx-trigger value
  bool cmt_keep = false;         // an HTML comment that stays in the output
  bool css_url = false;          // a CSS string that is the argument of url( )
  std::uint8_t js_open = 0;      // JavaScript text that ended in a token the next may extend
  bool js_dot = false;           // the last JavaScript token was '.': a keyword is a name
  bool js_ctrl = false;          // the last JavaScript token was if, while, for or with
  std::uint8_t js_bol = 1;       // at the start of a JavaScript line: 0 no, 1 yes, 2 unknown
  std::uint8_t tag_alts = 0;     // TagJoin: the tag states that branches ended in (bits)
  std::uint8_t foreign = 0;      // open <svg>/<math> elements
  std::uint8_t foreign_raw = 0;  // inside <script> (1) or <style> (2) of foreign content
  std::uint8_t integration = 0;  // in an SVG/MathML element holding HTML (1), or its tag (2)
  std::uint8_t paren_depth = 0;  // open JavaScript parentheses
  std::uint8_t tmpl_depth = 0;   // open ${ of template literals
  std::array<std::uint8_t, kMaxTmplNesting> tmpl_braces{};  // open braces per ${ level
  std::uint8_t tail_len = 0;  // raw text that ended in a partial end tag or comment delimiter
  std::array<char, kTailMax> tail{};
  const char* error = nullptr;  // what went wrong, for State::kError

  // The bytes from `paren_ctrl` through `tail`: every field but the error.
  static constexpr std::size_t kKeyBytes = 4 + 29 + kMaxTmplNesting + 1 + kTailMax;
  using Key = std::array<unsigned char, kKeyBytes>;
  Key key() const {
    Key k;
    std::memcpy(k.data(), this, kKeyBytes);
    return k;
  }
};

static_assert(std::is_standard_layout_v<EscapeContext> &&
              std::is_trivially_copyable_v<EscapeContext>);
static_assert(offsetof(EscapeContext, tail) + kTailMax == EscapeContext::kKeyBytes,
              "the key covers every field but the error, without padding");

// Equal in everything that decides how the rest is read (the error text aside).
inline bool same(const EscapeContext& a, const EscapeContext& b) {
  return std::memcmp(&a, &b, EscapeContext::kKeyBytes) == 0;
}

// What an attribute's value holds, by the attribute's name ("href" a URL, "onclick" script,
// "style" CSS, "data-src" a URL as well); Plain for anything else. `elem` is the element.
AttrType attr_type(std::string_view name, Elem elem = Elem::kNone);

// A change to a text node's output: `len` bytes at `pos` replaced by `insert`.
struct Edit {
  std::size_t pos;
  std::size_t len;
  std::string_view insert;
};

// Follows `text` from context `c`, which it leaves as the context after it. Changes that the
// output needs (comments removed, quotes added around a value) are appended to `edits`, in
// order. An error whose text is made for the occasion is written to `error_text`, which the
// context's `error` then points at.
void scan(EscapeContext& c, std::string_view text, std::vector<Edit>* edits,
          std::string* error_text);

// The context after a value is inserted in `c` (for example, JavaScript then expects an operator).
EscapeContext after_value(EscapeContext c);

// Moves `c` from before an attribute value (State::kBeforeValue) to the start of a value
// delimited by `delim`: it keeps the tag's element and attribute and the document around it.
void enter_value(EscapeContext& c, Delim delim);

// Joins the contexts at the end of two branches: equal contexts, or differences that no later
// text can turn into different readings. Anything else gives State::kError.
EscapeContext join(const EscapeContext& a, const EscapeContext& b);

// For messages: "text", "inside a tag", "in a double-quoted URL attribute value", ...
std::string describe(const EscapeContext& c);

// `msg` must outlive the escaping pass (a literal, or a text the caller of `scan` keeps).
inline EscapeContext error_ctx(const char* msg) {
  EscapeContext c;
  c.state = State::kError;
  c.error = msg;
  return c;
}

// Whether a value written in `c` could complete a raw-text end tag or comment delimiter that
// the text before it began.
inline bool tail_open(const EscapeContext& c) {
  return c.tail_len > 0;
}

}  // namespace halvora::tmpl::detail
