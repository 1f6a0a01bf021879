#include "lib/tmpl/context.h"

#include <fmt/format.h>

#include <algorithm>

#include "lib/core/text.h"
#include "lib/tmpl/entities.h"
#include "lib/tmpl/js_scan.h"

namespace halvora::tmpl::detail {
namespace {

// Byte classes of the HTML scanner, one table lookup per byte instead of a chain of compares.
constexpr std::uint8_t kSpaceByte = 1;    // HTML white space
constexpr std::uint8_t kTagDelimByte = 2;  // ends a tag name: white space, '/', '>'
constexpr std::uint8_t kNameEndByte = 4;   // ends an attribute name: white space, '/', '>', '='
constexpr std::uint8_t kTagSkipByte = 8;   // skipped before an attribute name: white space, '/'
constexpr std::uint8_t kUrlSepByte = 16;   // ends a URL's scheme or path part: ':', '/', '?', '#'
constexpr std::uint8_t kUrlQueryByte = 32;  // starts a URL's query or fragment: '?', '#'
constexpr std::uint8_t kValueEndByte = 64;  // ends an unquoted attribute value: white space, '>'

constexpr std::array<std::uint8_t, 256> make_byte_classes() {
  std::array<std::uint8_t, 256> t{};
  for (unsigned char ch : {' ', '\t', '\n', '\r', '\f'}) {
    t[ch] = kSpaceByte | kTagDelimByte | kNameEndByte | kTagSkipByte;
  }
  for (unsigned char ch : {' ', '\t', '\n', '\r', '\f', '>'}) t[ch] |= kValueEndByte;
  t['/'] = kTagDelimByte | kNameEndByte | kTagSkipByte;
  t['>'] |= kTagDelimByte | kNameEndByte;
  t['='] = kNameEndByte;
  for (unsigned char ch : {':', '/', '?', '#'}) t[ch] |= kUrlSepByte;
  for (unsigned char ch : {'?', '#'}) t[ch] |= kUrlQueryByte;
  return t;
}
constexpr std::array<std::uint8_t, 256> kByteClass = make_byte_classes();

bool has_class(char c, std::uint8_t cls) {
  return (kByteClass[static_cast<unsigned char>(c)] & cls) != 0;
}

bool is_space(char c) {
  return has_class(c, kSpaceByte);
}

// The first byte of `s` at or after `from` in class `cls`, or npos: one table lookup per
// byte, where find_first_of searches its set for every byte.
std::size_t find_class(std::string_view s, std::uint8_t cls, std::size_t from = 0) {
  for (std::size_t i = from; i < s.size(); ++i) {
    if (has_class(s[i], cls)) return i;
  }
  return std::string_view::npos;
}

// Tag and attribute names are compared in lower case; longer names than this matter to no rule.
constexpr std::size_t kMaxName = 48;

// Lower-cases into a fixed buffer, so no allocation is needed. view() points into this object and
// must not outlive it. A name over 48 characters is cut and flagged; the cut form equals no entry
// of the tables here, whose names are far shorter.
struct LowerName {
  char buf[kMaxName];
  std::size_t len = 0;
  bool too_long = false;
  explicit LowerName(std::string_view s) {
    too_long = s.size() > kMaxName;
    len = std::min(s.size(), kMaxName);
    for (std::size_t i = 0; i < len; ++i) {
      buf[i] = core::to_ascii_lower(s[i]);
    }
  }
  std::string_view view() const { return {buf, len}; }
};

// Whether `name` is one of `list`: the length and the first byte are compared before the
// bytes, which spares a memcmp call for nearly every name that is in no list.
template <std::size_t N>
bool one_of(std::string_view name, const std::string_view (&list)[N]) {
  if (name.empty()) return false;
  for (std::string_view n : list) {
    if (n.size() == name.size() && n[0] == name[0] && n == name) return true;
  }
  return false;
}

struct ElemName {
  std::string_view name;
  Elem elem;
};
// Order matters where several names share an Elem: elem_name returns the first match, so "svg"
// must stay ahead of "math" and "animate" ahead of "set" and the rest. elem_of finds the names by
// a linear search.
constexpr ElemName kElems[] = {
    {"script", Elem::kScript},
    {"style", Elem::kStyle},
    {"textarea", Elem::kTextarea},
    {"title", Elem::kTitle},
    {"noscript", Elem::kNoscript},
    {"iframe", Elem::kIframe},
    {"xmp", Elem::kXmp},
    {"noembed", Elem::kNoembed},
    {"noframes", Elem::kNoframes},
    {"plaintext", Elem::kPlaintext},
    {"svg", Elem::kSvg},
    {"math", Elem::kSvg},
    {"animate", Elem::kAnimate},
    {"set", Elem::kAnimate},
    {"animatemotion", Elem::kAnimate},
    {"animatetransform", Elem::kAnimate},
    {"animatecolor", Elem::kAnimate},
};

// Per name length, the first letters (lower case) of the elements of that length: most tags
// (div, p, a, input, label) are told apart by one lookup.
constexpr std::size_t kMaxElemName = 16;  // "animatetransform"
constexpr std::array<std::uint32_t, kMaxElemName + 1> make_elem_index() {
  std::array<std::uint32_t, kMaxElemName + 1> index{};
  for (const auto& e : kElems) index[e.name.size()] |= 1u << (e.name[0] - 'a');
  return index;
}
constexpr auto kElemIndex = make_elem_index();

Elem elem_of(std::string_view name) {
  if (name.size() < 3 || name.size() > kMaxElemName) return Elem::kNone;  // "svg" ...
  char first = core::to_ascii_lower(name[0]);
  if (first < 'a' || first > 'z' || !(kElemIndex[name.size()] & (1u << (first - 'a')))) {
    return Elem::kNone;
  }
  LowerName lower(name);
  std::string_view n = lower.view();
  for (const auto& e : kElems) {
    if (e.name.size() == n.size() && e.name[0] == n[0] && e.name == n) return e.elem;
  }
  return Elem::kNone;
}

std::string_view elem_name(Elem e) {
  for (const auto& n : kElems) {
    if (n.elem == e) return n.name;
  }
  return "";
}

// Elements of foreign content whose content the browser reads as HTML (integration points:
// SVG foreignObject, desc and title, the MathML text elements).
bool integration_point(std::string_view name) {
  static constexpr std::string_view kNames[] = {
      "foreignobject", "desc", "title", "mi", "mo", "mn", "ms", "mtext", "annotation-xml"};
  return one_of(LowerName(name).view(), kNames);
}

// HTML start tags that end foreign content wherever they appear in it.
bool breaks_out_of_foreign(std::string_view name) {
  static constexpr std::string_view kNames[] = {
      "b",      "big",  "blockquote", "body",  "br",   "center", "code",    "dd",   "div",
      "dl",     "dt",   "em",         "embed", "h1",   "h2",     "h3",      "h4",   "h5",
      "h6",     "head", "hr",         "i",     "img",  "li",     "listing", "menu", "meta",
      "nobr",   "ol",   "p",          "pre",   "ruby", "s",      "small",   "span", "strong",
      "strike", "sub",  "sup",        "table", "tt",   "u",      "ul",      "var"};
  return one_of(LowerName(name).view(), kNames);
}

// Attributes whose value is a URL, by their lower-case names.
constexpr std::string_view kUrlAttrs[] = {
    "action",   "archive", "background",  "base",      "cite",   "classid",     "codebase",
    "data",     "dynsrc",  "formaction",  "href",      "icon",   "imagesrcset", "itemtype",
    "longdesc", "lowsrc",  "manifest",    "ping",      "poster", "profile",     "src",
    "srcset",   "usemap",  "sse-connect", "ws-connect"};
constexpr std::size_t kMaxUrlAttr = 16;

// Per name length, the first letters of the URL attributes of that length: most names
// (class, id, type, name) are told apart by one lookup.
constexpr std::array<std::uint32_t, kMaxUrlAttr + 1> make_url_attr_index() {
  std::array<std::uint32_t, kMaxUrlAttr + 1> index{};
  for (std::string_view n : kUrlAttrs) index[n.size()] |= 1u << (n[0] - 'a');
  return index;
}
constexpr auto kUrlAttrIndex = make_url_attr_index();

bool is_url_attr(std::string_view n) {
  if (n.empty() || n.size() > kMaxUrlAttr || n[0] < 'a' || n[0] > 'z') return false;
  if (!(kUrlAttrIndex[n.size()] & (1u << (n[0] - 'a')))) return false;
  return one_of(n, kUrlAttrs);
}

}  // namespace

AttrType attr_type(std::string_view raw, Elem elem) {
  std::string name;
  LowerName lower(raw);
  std::string_view n = lower.view();
  if (lower.too_long) {
    name = core::ascii_lower(raw);
    n = name;
  }
  if (n.empty()) return AttrType::kPlain;
  // The names below are told apart by their first letter before any bytes are compared.
  char first = n[0];
  // Event handlers, exactly: on* (never data-on*).
  if (first == 'o' && n.starts_with("on")) return AttrType::kScript;
  if (first == 's') {
    if (n == "style") return AttrType::kStyle;
    if (n == "srcdoc") return AttrType::kSrcdoc;
  }
  if (elem == Elem::kScript && n == "type") return AttrType::kScriptType;
  if (elem == Elem::kAnimate) {
    if (n == "attributename") return AttrType::kAttrNameValue;
    if (n == "values" || n == "to" || n == "from" || n == "by") return AttrType::kUrl;
  }
  // htmx reads data-hx-* as hx-*; other data-* attributes only keep URL names (data-href).
  bool data = first == 'd' && n.starts_with("data-");
  if (data) n.remove_prefix(5);
  if (!n.empty() && n[0] == 'h' && n.starts_with("hx-")) {
    std::string_view h = n.substr(3);
    // These evaluate JavaScript: hx-on*, and hx-vals, hx-headers, hx-request with "js:".
    if (h.starts_with("on") || h == "vals" || h == "vars" || h == "headers" || h == "request") {
      return AttrType::kScript;
    }
    if (h == "trigger") return AttrType::kHxTrigger;
    static constexpr std::string_view kHxUrls[] = {"get",    "post",     "put",        "patch",
                                                   "delete", "push-url", "replace-url"};
    return one_of(h, kHxUrls) ? AttrType::kUrl : AttrType::kPlain;
  }
  if (!data && first == 'x') {
    if (n == "xmlns" || n.starts_with("xmlns:")) return AttrType::kUrl;
    if (n.starts_with("xlink:") || n.starts_with("xml:")) n.remove_prefix(n.find(':') + 1);
  }
  return is_url_attr(n) ? AttrType::kUrl : AttrType::kPlain;
}

namespace {

// The fields that describe the document around the current element, kept across tags; the
// rest of `c` is reset. Contexts change in place: a context built field by field on the stack
// and then copied over the old one stalls the copy on the bytes just written, and the scanner
// does this at every tag and attribute.
void keep_doc_level(EscapeContext& c) {
  std::uint8_t foreign = c.foreign, foreign_raw = c.foreign_raw, integration = c.integration;
  bool html_script = c.html_script;
  c = EscapeContext{};
  c.foreign = foreign;
  c.foreign_raw = foreign_raw;
  c.integration = integration;
  c.html_script = html_script;
}

// Keeps the document and the tag: its element, its attribute, what its type said.
void keep_tag_level(EscapeContext& c, bool keep_attr) {
  Elem elem = c.elem;
  AttrType attr = c.attr;
  bool script_is_html = c.script_is_html, script_typed = c.script_typed;
  keep_doc_level(c);
  c.elem = elem;
  if (keep_attr) c.attr = attr;
  c.script_is_html = script_is_html;
  c.script_typed = script_typed;
}

}  // namespace

void enter_value(EscapeContext& c, Delim delim) {
  keep_tag_level(c, true);
  c.delim = delim;
  switch (c.attr) {
    case AttrType::kUrl:
      c.state = State::kUrl;
      break;
    case AttrType::kScript:
      c.state = State::kJs;
      break;
    case AttrType::kStyle:
      c.state = State::kCss;
      break;
    default:
      c.state = State::kAttr;
      break;
  }
}

namespace {

// The tag context after an attribute value, with what the tag has shown so far.
void back_in_tag(EscapeContext& c) {
  keep_tag_level(c, false);
  c.state = State::kTag;
}

// The context after the '>' of a start tag.
void enter_content(EscapeContext& c, bool self_closing) {
  Elem elem = c.elem;
  bool script_is_html = c.script_is_html;
  keep_doc_level(c);
  if (c.integration == 2) c.integration = self_closing ? 0 : 1;
  if (c.foreign > 0) {
    // Foreign content: nothing is raw text; <script> and <style> are not read as such.
    if (self_closing) return;
    if (elem == Elem::kScript) c.foreign_raw = 1;
    if (elem == Elem::kStyle) c.foreign_raw = 2;
    if (elem == Elem::kSvg && c.foreign < 255) ++c.foreign;
    return;
  }
  c.elem = elem;
  switch (elem) {
    case Elem::kScript:
      if (script_is_html) {
        c.html_script = true;
        c.elem = Elem::kNone;
      } else {
        c.state = State::kJs;
      }
      break;
    case Elem::kStyle:
      c.state = State::kCss;
      break;
    case Elem::kTextarea:
    case Elem::kTitle:
      c.state = State::kRcdata;
      break;
    case Elem::kNoscript:
    case Elem::kIframe:
    case Elem::kXmp:
    case Elem::kNoembed:
    case Elem::kNoframes:
    case Elem::kPlaintext:
      c.state = State::kRawText;
      break;
    case Elem::kSvg:
      c.elem = Elem::kNone;
      if (!self_closing) c.foreign = 1;
      break;
    case Elem::kNone:
    case Elem::kAnimate:
      c.elem = Elem::kNone;
      break;
  }
}

bool is_tag_delim(char c) {
  return has_class(c, kTagDelimByte);
}

// The offset of "</name" (any case) followed by a delimiter, or npos.
std::size_t find_end_tag(std::string_view s, std::string_view name) {
  std::size_t i = 0;
  while ((i = s.find("</", i)) != std::string_view::npos) {
    std::size_t j = i + 2;
    if (j + name.size() <= s.size() && core::iequals_ascii(s.substr(j, name.size()), name)) {
      std::size_t k = j + name.size();
      // "</scripts>" is passed over because 's' is no delimiter. A name that runs to the end of
      // the text does count; text_step then reads it with name_open set, and the next text is
      // refused if it goes on with the name.
      if (k == s.size() || is_tag_delim(s[k])) return i;
    }
    i += 2;
  }
  return std::string_view::npos;
}

bool starts_with_ci(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && core::iequals_ascii(s.substr(0, prefix.size()), prefix);
}

// What ends or switches raw text, which text and values must not assemble across nodes.
struct Patterns {
  std::string_view list[4];
  std::size_t n = 0;
};

std::string_view end_tag_of(Elem e) {
  switch (e) {
    case Elem::kScript:
      return "</script";
    case Elem::kStyle:
      return "</style";
    case Elem::kTextarea:
      return "</textarea";
    case Elem::kTitle:
      return "</title";
    case Elem::kNoscript:
      return "</noscript";
    case Elem::kIframe:
      return "</iframe";
    case Elem::kXmp:
      return "</xmp";
    case Elem::kNoembed:
      return "</noembed";
    case Elem::kNoframes:
      return "</noframes";
    default:
      return "</plaintext";  // never ends; a harmless pattern
  }
}

Patterns raw_patterns(const EscapeContext& c) {
  Patterns p;
  if (c.delim != Delim::kNone && !c.html_script) {
    p.list[p.n++] = "<!--";
    p.list[p.n++] = "-->";
    return p;
  }
  p.list[p.n++] = end_tag_of(c.html_script ? Elem::kScript : c.elem);
  if (c.elem == Elem::kScript || c.html_script) {
    p.list[p.n++] = "<!--";
    p.list[p.n++] = "-->";
    p.list[p.n++] = "<script";
  }
  return p;
}

// Records in `c` the end of `s` when it is the beginning of one of the patterns.
void set_tail(EscapeContext& c, std::string_view s) {
  Patterns p = raw_patterns(c);
  c.tail_len = 0;
  for (std::size_t k = std::min(s.size(), kTailMax); k > 0; --k) {
    std::string_view t = s.substr(s.size() - k);
    for (std::size_t i = 0; i < p.n; ++i) {
      if (starts_with_ci(p.list[i], t)) {
        std::copy(t.begin(), t.end(), c.tail.begin());
        c.tail_len = static_cast<std::uint8_t>(k);
        return;
      }
    }
  }
}

// Whether the text `s` that follows a recorded tail completes one of the patterns with it.
bool tail_continues(const EscapeContext& c, std::string_view s) {
  Patterns p = raw_patterns(c);
  std::string joined(c.tail.data(), c.tail_len);
  joined.append(s.substr(0, kTailMax + 1));
  for (std::size_t start = 0; start < c.tail_len; ++start) {
    std::string_view rest = std::string_view(joined).substr(start);
    for (std::size_t i = 0; i < p.n; ++i) {
      std::string_view pat = p.list[i];
      bool tag = pat[0] == '<' && pat != "<!--";
      if (rest.size() < pat.size()) {
        if (starts_with_ci(pat, rest)) return true;  // still a beginning: a later node may end it
        continue;
      }
      if (!starts_with_ci(rest, pat)) continue;
      if (!tag || rest.size() == pat.size() || is_tag_delim(rest[pat.size()])) return true;
    }
  }
  return false;
}

bool check_tail(EscapeContext& c, std::string_view s) {
  if (c.tail_len == 0) return true;
  bool split = tail_continues(c, s);
  c.tail_len = 0;
  c.tail = {};
  if (split) {
    c = error_ctx("an end tag or comment delimiter is split by an action or a branch");
    return false;
  }
  return true;
}

// A null `edits` means the caller wants just the context. Positions refer to the whole text of the
// node, so callers add sc.base, and `insert` is a view that must outlive the list; the callers
// here pass literals.
void edit(std::vector<Edit>* edits, std::size_t pos, std::size_t len, std::string_view insert) {
  if (edits) edits->push_back(Edit{pos, len, insert});
}

// The URL scheme that `s` (text before ':') spells, as a browser reads it: leading blanks and
// control characters and any tab or line break dropped, in lower case.
std::string scheme_of(std::string_view s) {
  std::string out;
  for (char ch : s) {
    // Tabs and line breaks are dropped anywhere and other low characters just at the start, so "
    // Java\tScript" comes out as "javascript".
    if (ch == '\t' || ch == '\n' || ch == '\r') continue;
    if (out.empty() && static_cast<unsigned char>(ch) <= 0x20) continue;
    out += (ch >= 'A' && ch <= 'Z') ? static_cast<char>(ch - 'A' + 'a') : ch;
  }
  return out;
}

// Follows URL text: where the scheme ends, and whether the query or fragment has begun.
void url_text(EscapeContext& c, std::string_view s) {
  if (c.url == UrlPart::kUnknown || c.url == UrlPart::kScript) {
    if (c.url == UrlPart::kUnknown && find_class(s, kUrlQueryByte) != std::string_view::npos) {
      c.url = UrlPart::kQuery;
    }
    return;
  }
  if (c.url == UrlPart::kNone || c.url == UrlPart::kScheme) {
    std::size_t start = 0;
    if (c.url == UrlPart::kNone) {
      while (start < s.size() && static_cast<unsigned char>(s[start]) <= 0x20) ++start;
      if (start == s.size()) return;
    }
    std::size_t sep = find_class(s, kUrlSepByte, start);
    if (sep == std::string_view::npos) {
      c.url = UrlPart::kScheme;
      return;
    }
    if (s[sep] == ':') {
      if (c.url == UrlPart::kScheme) {
        c = error_ctx("a URL scheme is made of a value or a branch and template text");
        return;
      }
      std::string scheme = scheme_of(s.substr(start, sep - start));
      if (scheme == "javascript" || scheme == "vbscript") {
        c.url = UrlPart::kScript;
        return;
      }
    }
    c.url = UrlPart::kPreQuery;
    s.remove_prefix(sep);
  }
  if (c.url == UrlPart::kPreQuery && find_class(s, kUrlQueryByte) != std::string_view::npos) {
    c.url = UrlPart::kQuery;
  }
}

std::size_t quoted_step(EscapeContext& c, std::string_view s, char quote, State back) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\') {
      ++i;
      continue;
    }
    if (s[i] == '\n' || s[i] == '\r' || s[i] == '\f') {
      c = error_ctx("a line break inside a CSS string");
      return i + 1;
    }
    if (s[i] == quote) {
      if (c.css_url) url_text(c, s.substr(0, i));
      if (c.state == State::kError) return s.size();  // the URL text was refused
      c.state = back;
      c.css_url = false;
      return i + 1;
    }
  }
  if (c.css_url) url_text(c, s);
  return s.size();
}

std::size_t until(EscapeContext& c, std::string_view s, std::string_view end, State back) {
  std::size_t i = s.find(end);
  if (i == std::string_view::npos) return s.size();
  c.state = back;
  return i + end.size();
}

std::size_t css_step(EscapeContext& c, std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    char ch = s[i];
    if (ch == '"' || ch == '\'') {
      c.state = ch == '"' ? State::kCssDqStr : State::kCssSqStr;
      return i + 1;
    }
    if (ch == '/' && i + 1 < s.size() && s[i + 1] == '*') {
      c.state = State::kCssCmt;
      return i + 2;
    }
    if (ch == '(' && i >= 3 && core::iequals_ascii(s.substr(i - 3, 3), "url") &&
        (i == 3 || !core::is_ascii_alnum(s[i - 4]))) {
      std::size_t j = i + 1;
      while (j < s.size() && is_space(s[j])) ++j;
      c.url = UrlPart::kNone;
      if (j < s.size() && (s[j] == '"' || s[j] == '\'')) {
        c.state = s[j] == '"' ? State::kCssDqStr : State::kCssSqStr;
        c.css_url = true;
        return j + 1;
      }
      c.state = State::kCssUrl;
      return j;
    }
  }
  return s.size();
}

std::size_t css_url_step(EscapeContext& c, std::string_view s) {
  std::size_t end = s.find(')');
  url_text(c, s.substr(0, end));
  if (c.state == State::kError || end == std::string_view::npos) return s.size();
  c.state = State::kCss;
  return end + 1;
}

// One step inside JavaScript, CSS, a URL or an attribute value, where end tags and attribute
// delimiters have already been cut off.
std::size_t inner_step(EscapeContext& c, std::string_view s) {
  switch (c.state) {
    case State::kAttr:
      if (c.attr == AttrType::kSrcdoc && s.find('<') != std::string_view::npos) {
        c.srcdoc_markup = true;
      }
      if (c.attr == AttrType::kHxTrigger) {
        for (char ch : s) {
          if (ch == '[') c.hx_filter = true;
          if (ch == ']') c.hx_filter = false;
        }
      }
      return s.size();
    case State::kRcdata:
    case State::kRawText:
      return s.size();
    case State::kUrl:
      url_text(c, s);
      return s.size();
    case State::kJs:
    case State::kJsDqStr:
    case State::kJsSqStr:
    case State::kJsTmpl:
    case State::kJsRegexp:
    case State::kJsLineCmt:
    case State::kJsBlockCmt:
      return js_inner_step(c, s);
    case State::kCss:
      return css_step(c, s);
    case State::kCssDqStr:
      return quoted_step(c, s, '"', State::kCss);
    case State::kCssSqStr:
      return quoted_step(c, s, '\'', State::kCss);
    case State::kCssUrl:
      return css_url_step(c, s);
    case State::kCssCmt:
      return until(c, s, "*/", State::kCss);
    default:
      c = error_ctx("unexpected state inside a value");
      return s.size();
  }
}

void run_inner(EscapeContext& c, std::string_view s) {
  std::size_t i = 0;
  while (i < s.size() && c.state != State::kError) i += inner_step(c, s.substr(i));
}

// The end of an HTML comment whose text starts at s[0], just after "<!--": "-->", "--!>", and
// right at the start also ">" and "->". npos when it goes on past `s`.
std::size_t comment_end(std::string_view s, bool at_start) {
  if (at_start) {
    if (s.starts_with(">")) return 1;
    if (s.starts_with("->")) return 2;
  }
  std::size_t a = s.find("-->");
  std::size_t b = s.find("--!>");
  if (a == std::string_view::npos && b == std::string_view::npos) return std::string_view::npos;
  if (b == std::string_view::npos || (a != std::string_view::npos && a < b)) return a + 3;
  return b + 4;
}

struct Scan {
  std::vector<Edit>* edits;
  std::size_t base;         // offset of the current step's text in the node's text
  std::string* error_text;  // where an error made for the occasion is written, or null
};

std::size_t comment_step(EscapeContext& c, std::string_view s, std::size_t from, bool keep,
                         const Scan& sc) {
  std::size_t end = comment_end(s.substr(from), true);
  if (end != std::string_view::npos) end += from;
  std::size_t lt = from - 4;
  if (!keep)
    edit(sc.edits, sc.base + lt, (end == std::string_view::npos ? s.size() : end) - lt, "");
  if (end == std::string_view::npos) {
    c.state = State::kHtmlCmt;
    c.cmt_keep = keep;
    return s.size();
  }
  return end;
}

std::size_t text_step(EscapeContext& c, std::string_view s, const Scan& sc, bool after_lt) {
  std::size_t i = 0;
  while (true) {
    std::size_t lt = s.find('<', i);
    if (lt == std::string_view::npos) return s.size();
    std::string_view tail = s.substr(lt);
    if (tail.starts_with("<!--")) {
      if (c.html_script) {
        c = error_ctx("an HTML comment inside a <script> that holds HTML");
        return s.size();
      }
      // Removing a comment right after '<' would make a tag of what follows it.
      bool keep = lt > 0 ? s[lt - 1] == '<' : after_lt;
      return comment_step(c, s, lt + 4, keep, sc);
    }
    std::size_t j = lt + 1;
    bool end_tag = j < s.size() && s[j] == '/';
    if (end_tag) ++j;
    if (j < s.size() && core::is_ascii_alpha(s[j])) {
      std::size_t k = j;
      while (k < s.size() && !is_tag_delim(s[k])) ++k;
      std::string_view name = s.substr(j, k - j);
      Elem e = elem_of(name);
      if (end_tag) {
        if (e == Elem::kSvg && c.foreign > 0) {
          --c.foreign;
          c.integration = 0;
        } else if (c.integration == 1 && integration_point(name)) {
          c.integration = 0;
        }
        if ((e == Elem::kScript && c.foreign_raw == 1) ||
            (e == Elem::kStyle && c.foreign_raw == 2)) {
          c.foreign_raw = 0;
        }
        c.elem = Elem::kNone;
      } else if (c.integration == 1) {
        // HTML is read here, and a tag that ends foreign content elsewhere does not end it.
        // Raw text, CDATA and nested foreign content would need a reading of their own.
        if ((e != Elem::kNone && e != Elem::kAnimate) || integration_point(name)) {
          c = error_ctx("an element inside an SVG or MathML element that holds HTML");
          return s.size();
        }
        c.elem = e;
      } else {
        if (c.foreign > 0 && breaks_out_of_foreign(name)) {
          c.foreign = 0;
          c.foreign_raw = 0;
        }
        if (c.foreign > 0 && c.foreign_raw == 0 && integration_point(name)) c.integration = 2;
        if (c.html_script && e == Elem::kScript) {
          c = error_ctx("a <script> inside a <script> that holds HTML");
          return s.size();
        }
        c.elem = e;
      }
      c.state = State::kTag;
      c.script_is_html = false;
      c.script_typed = false;
      c.name_open = k == s.size();
      return k;
    }
    if (tail == "<" || tail == "</" || tail == "<!" || tail == "<!-") {
      // What comes next (a value, or a branch) could make this a tag or a comment.
      c.after_lt = true;
      return s.size();
    }
    if (end_tag && j < s.size() && s[j] == '>') {
      i = j + 1;  // "</>" is dropped by the browser
      continue;
    }
    if (c.integration == 1 && tail.starts_with("<![CDATA[")) {
      c = error_ctx("an element inside an SVG or MathML element that holds HTML");
      return s.size();
    }
    if (c.foreign > 0 && tail.starts_with("<![CDATA[")) {
      c.state = State::kBogusCmt;
      c.cdata = true;
      return lt + 9;
    }
    if (end_tag || tail.starts_with("<!") || tail.starts_with("<?")) {
      c.state = State::kBogusCmt;
      return lt + 2;
    }
    i = lt + 1;
  }
}

std::size_t skip_space(std::string_view s, std::size_t i) {
  while (i < s.size() && is_space(s[i])) ++i;
  return i;
}

std::size_t tag_step(EscapeContext& c, std::string_view s) {
  std::size_t i = 0;
  while (i < s.size() && has_class(s[i], kTagSkipByte)) ++i;
  if (i == s.size()) return i;
  if (s[i] == '>') {
    enter_content(c, i > 0 && s[i - 1] == '/');
    return i + 1;
  }
  std::size_t k = i;
  while (k < s.size() && !has_class(s[k], kNameEndByte)) ++k;
  if (k == i) ++k;  // a stray '='
  c.attr = attr_type(s.substr(i, k - i), c.elem);
  // The common case at once: a quoted value written whole in this text, of an attribute whose
  // value changes nothing that outlasts it (plain text, or a URL, whose scheme and parts
  // matter only to a value inside it). Entering, reading and leaving it step by step ends
  // in the same context: the tag's, with the attribute behind it. (Inside a <script> that
  // holds HTML the text comes here already cut at the element's end.)
  if ((c.attr == AttrType::kPlain || c.attr == AttrType::kUrl) && k + 1 < s.size() &&
      s[k] == '=' && (s[k + 1] == '"' || s[k + 1] == '\'')) {
    std::size_t close = s.find(s[k + 1], k + 2);
    if (close != std::string_view::npos) {
      back_in_tag(c);
      return close + 1;
    }
  }
  c.state = k == s.size() ? State::kAttrName : State::kAfterName;
  return k;
}

constexpr std::uint8_t kAltTag = kTagAltTag, kAltAfterName = kTagAltAfterName,
                       kAltAttrName = kTagAltAttrName;

// Gives the bit under which join collects the places in a tag. 0 means that the state cannot take
// part in such a merge.
std::uint8_t tag_alt(State s) {
  switch (s) {
    case State::kTag:
      return kAltTag;
    case State::kAfterName:
      return kAltAfterName;
    case State::kAttrName:
      return kAltAttrName;
    default:
      return 0;
  }
}

// Branches that ended in different places of a tag read the same from here on only if what
// follows separates attributes the same way in each.
std::size_t tag_join_step(EscapeContext& c, std::string_view s) {
  char ch = s[0];
  if (is_space(ch)) {
    std::uint8_t alts = c.tag_alts;
    if (alts & kAltAttrName)
      alts = static_cast<std::uint8_t>((alts & ~kAltAttrName) | kAltAfterName);
    c.tag_alts = alts;
    if (alts == kAltAfterName) {
      c.state = State::kAfterName;
      c.tag_alts = 0;
    }
    return 1;
  }
  if (ch == '=') {
    c = error_ctx("an attribute name depends on a branch that ends before '='");
    return 0;
  }
  if (ch != '>' && ch != '/' && (c.tag_alts & kAltAttrName)) {
    c = error_ctx("an attribute name is split by an action or a branch");
    return 0;
  }
  c.state = State::kTag;
  c.tag_alts = 0;
  return 0;
}

// What a browser runs in a <script type=...>: JavaScript (and JSON data, escaped the same way)
// or anything else, which pages use to hold HTML.
bool script_type_is_html(std::string_view raw) {
  std::size_t b = 0, e = raw.size();
  while (b < e && is_space(raw[b])) ++b;
  while (e > b && is_space(raw[e - 1])) --e;
  std::string t = core::ascii_lower(raw.substr(b, e - b));
  static constexpr std::string_view kJs[] = {"",
                                             "module",
                                             "application/ecmascript",
                                             "application/javascript",
                                             "application/x-ecmascript",
                                             "application/x-javascript",
                                             "text/ecmascript",
                                             "text/javascript",
                                             "text/javascript1.0",
                                             "text/javascript1.1",
                                             "text/javascript1.2",
                                             "text/javascript1.3",
                                             "text/javascript1.4",
                                             "text/javascript1.5",
                                             "text/jscript",
                                             "text/livescript",
                                             "text/x-ecmascript",
                                             "text/x-javascript",
                                             "application/json",
                                             "application/ld+json",
                                             "importmap",
                                             "speculationrules"};
  for (auto k : kJs) {
    if (t == k) return false;
  }
  return true;
}

// The value of a <script>'s type attribute, which must be template text in one piece.
std::size_t script_type_step(EscapeContext& c, std::string_view s, std::size_t i) {
  std::size_t start = i, end;
  if (s[i] == '"' || s[i] == '\'') {
    start = i + 1;
    end = s.find(s[i], start);
  } else {
    end = find_class(s, kValueEndByte, i);
  }
  if (end == std::string_view::npos) {
    c = error_ctx("the type of a <script> must be written in one piece");
    return s.size();
  }
  std::string value;
  decode_attr_refs(value, s.substr(start, end - start));
  // A browser reads the first type attribute only.
  if (!c.script_typed) c.script_is_html = script_type_is_html(value);
  c.script_typed = true;
  c.state = State::kTag;
  c.attr = AttrType::kNone;
  return end + (start == i ? 0 : 1);
}

// Inside an attribute value: runs to its closing quote (or, unquoted, to a blank or '>').
std::size_t value_step(EscapeContext& c, std::string_view s, const Scan& sc) {
  bool unquoted = c.delim == Delim::kSpace || c.delim == Delim::kSynth;
  std::size_t end = c.delim == Delim::kDq   ? s.find('"')
                    : c.delim == Delim::kSq ? s.find('\'')
                                            : find_class(s, kValueEndByte);
  std::string_view inner = s.substr(0, end);
  if (c.amp_open) {
    c.amp_open = false;
    if (!inner.empty() && (core::is_ascii_alnum(inner[0]) || inner[0] == '#')) {
      c = error_ctx("a character reference is split by an action or a branch");
      return s.size();
    }
  }
  if (c.delim == Delim::kSynth) {
    // The value is quoted in the output, so a quote in its text becomes a reference.
    for (std::size_t q = inner.find('"'); q != std::string_view::npos; q = inner.find('"', q + 1)) {
      edit(sc.edits, sc.base + q, 1, "&#34;");
    }
  }
  if (c.attr == AttrType::kScriptType) {
    c = error_ctx("the type of a <script> must be written in one piece");
    return s.size();
  }
  if (!check_tail(c, inner)) return s.size();
  if (inner.find('&') != std::string_view::npos) {
    std::string decoded;
    decode_attr_refs(decoded, inner);
    run_inner(c, decoded);
  } else {
    run_inner(c, inner);
  }
  if (c.state == State::kError) return s.size();
  if (end == std::string_view::npos) {
    c.amp_open = ends_in_open_ref(inner);
    if (c.state == State::kJs) set_tail(c, inner);
    return s.size();
  }
  if (c.delim == Delim::kSynth) edit(sc.edits, sc.base + end, 0, "\"");
  back_in_tag(c);
  return end + (unquoted ? 0 : 1);
}

// The HTML tokenizer inside <script>: where the element ends, given "<!--" and "<script".
std::size_t script_html_end(EscapeContext& c, std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    char ch = s[i];
    if (ch != '<' && ch != '-') continue;
    std::string_view rest = s.substr(i);
    switch (c.script_html) {
      case ScriptHtml::kNormal:
        if (rest.starts_with("<!--")) {
          c.script_html = ScriptHtml::kEscaped;
          // "<!-->" and "<!--->" leave it at once.
          std::size_t j = i + 4;
          while (j < s.size() && s[j] == '-') ++j;
          if (j < s.size() && s[j] == '>') {
            c.script_html = ScriptHtml::kNormal;
          }
          i = j - 1;
        } else if (find_end_tag(rest.substr(0, 9), "script") == 0) {
          return i;
        }
        break;
      case ScriptHtml::kEscaped:
      case ScriptHtml::kDoubleEscaped:
        if (rest.starts_with("-->")) {
          c.script_html = ScriptHtml::kNormal;
          i += 2;
        } else if (find_end_tag(rest.substr(0, 9), "script") == 0) {
          if (c.script_html == ScriptHtml::kEscaped) return i;
          c.script_html = ScriptHtml::kEscaped;
          i += 7;
        } else if (c.script_html == ScriptHtml::kEscaped && starts_with_ci(rest, "<script") &&
                   (rest.size() == 7 || is_tag_delim(rest[7]))) {
          c.script_html = ScriptHtml::kDoubleEscaped;
          i += 6;
        }
        break;
    }
  }
  return std::string_view::npos;
}

void scan_nested(EscapeContext& c, std::string_view s, const Scan& sc);

// A <script> whose type holds HTML: HTML inside, up to the first "</script".
std::size_t html_script_step(EscapeContext& c, std::string_view s, const Scan& sc) {
  if (!check_tail(c, s)) return s.size();
  std::size_t end = find_end_tag(s, "script");
  EscapeContext inner = c;
  inner.html_script = false;
  scan_nested(inner, s.substr(0, end), sc);
  if (inner.state == State::kError) {
    c = inner;
    return s.size();
  }
  if (end == std::string_view::npos) {
    c = inner;
    c.html_script = true;
    if (c.tail_len == 0) set_tail(c, s);
    return s.size();
  }
  if (inner.state != State::kText || inner.after_lt || inner.elem != Elem::kNone) {
    if (sc.error_text) {
      *sc.error_text = fmt::format("a <script> that holds HTML ends {}", describe(inner));
      c = error_ctx(sc.error_text->c_str());
    } else {
      c = error_ctx("a <script> that holds HTML ends in another context");
    }
    return s.size();
  }
  c = inner;
  keep_doc_level(c);
  return end;
}

// The content of <script>, <style>, <title>, <textarea> and the raw-text elements.
std::size_t raw_step(EscapeContext& c, std::string_view s) {
  if (!check_tail(c, s)) return s.size();
  std::size_t end;
  if (c.elem == Elem::kScript) {
    end = script_html_end(c, s);
  } else if (c.elem == Elem::kPlaintext) {
    end = std::string_view::npos;
  } else {
    end = find_end_tag(s, elem_name(c.elem));
  }
  run_inner(c, s.substr(0, end));
  if (c.state == State::kError) return s.size();
  if (end == std::string_view::npos) {
    set_tail(c, s);
    return s.size();
  }
  keep_doc_level(c);
  return end;
}

std::size_t after_name_step(EscapeContext& c, std::string_view s) {
  std::size_t i = skip_space(s, 0);
  if (i == s.size()) return i;
  if (s[i] == '=') {
    c.state = State::kBeforeValue;
    return i + 1;
  }
  c.state = State::kTag;
  c.attr = AttrType::kNone;
  return i;
}

std::size_t before_value_step(EscapeContext& c, std::string_view s) {
  std::size_t i = skip_space(s, 0);
  if (i == s.size()) return i;
  if (s[i] == '>') {
    c.state = State::kTag;
    c.attr = AttrType::kNone;
    return i;
  }
  if (c.attr == AttrType::kScriptType) return script_type_step(c, s, i);
  if (s[i] == '"') {
    enter_value(c, Delim::kDq);
    return i + 1;
  }
  if (s[i] == '\'') {
    enter_value(c, Delim::kSq);
    return i + 1;
  }
  enter_value(c, Delim::kSpace);
  return i;
}

// Inside a tag: attribute names, '=', values and the closing '>' one after the other in one
// call, as long as the text lasts and the context stays in the tag. Each part is the step
// that the scanner would otherwise take from its own loop, in the same order; a part that
// consumes nothing goes back to that loop, which bounds such steps.
std::size_t tag_run(EscapeContext& c, std::string_view s, const Scan& sc) {
  std::size_t i = 0;
  while (i < s.size()) {
    std::string_view rest = s.substr(i);
    std::size_t n;
    if (c.delim != Delim::kNone) {
      n = value_step(c, rest, Scan{sc.edits, sc.base + i, sc.error_text});
    } else if (c.state == State::kTag) {
      n = tag_step(c, rest);
    } else if (c.state == State::kAfterName) {
      n = after_name_step(c, rest);
    } else if (c.state == State::kBeforeValue) {
      n = before_value_step(c, rest);
    } else {
      break;
    }
    i += n;
    if (n == 0 || c.state == State::kError || c.html_script) break;
  }
  return i;
}

std::size_t step(EscapeContext& c, std::string_view s, const Scan& sc) {
  if (c.delim != Delim::kNone) return tag_run(c, s, sc);
  if (c.html_script && c.state != State::kError) return html_script_step(c, s, sc);
  switch (c.state) {
    case State::kText:
      if (c.after_lt) {
        c.after_lt = false;
        if (!s.empty() && (core::is_ascii_alpha(s[0]) || s[0] == '/' || s[0] == '!' ||
                           s[0] == '-' || s[0] == '?')) {
          c = error_ctx("a tag is split by an action or a branch");
          return 0;
        }
        return text_step(c, s, sc, true);
      }
      return text_step(c, s, sc, false);
    case State::kTag:
      if (c.name_open) {
        c.name_open = false;
        if (!s.empty() && !is_tag_delim(s[0])) {
          c = error_ctx("a tag name is split by an action or a branch");
          return 0;
        }
      }
      return tag_run(c, s, sc);
    case State::kTagJoin:
      return tag_join_step(c, s);
    case State::kAttrName:
      if (!s.empty() && !has_class(s[0], kNameEndByte)) {
        c = error_ctx("an attribute name is split by an action or a branch");
        return 0;
      }
      c.state = State::kAfterName;
      return 0;
    case State::kAfterName:
    case State::kBeforeValue:
      return tag_run(c, s, sc);
    case State::kHtmlCmt: {
      std::size_t end = comment_end(s, false);
      if (!c.cmt_keep) edit(sc.edits, sc.base, end == std::string_view::npos ? s.size() : end, "");
      if (end == std::string_view::npos) return s.size();
      c.state = State::kText;
      c.cmt_keep = false;
      return end;
    }
    case State::kBogusCmt: {
      std::size_t n = until(c, s, c.cdata ? "]]>" : ">", State::kText);
      if (c.state == State::kText) c.cdata = false;
      return n;
    }
    case State::kError:
      return s.size();
    default:
      return raw_step(c, s);
  }
}

void scan_nested(EscapeContext& c, std::string_view s, const Scan& sc) {
  std::size_t i = 0;
  int idle = 0;
  while (i < s.size() && c.state != State::kError) {
    std::size_t n = step(c, s.substr(i), Scan{sc.edits, sc.base + i, sc.error_text});
    // Steps that consume nothing only change state; a handful in a row would mean a loop.
    if (n == 0 && ++idle > 8) {
      c = error_ctx("internal error: the HTML scanner made no progress");
      return;
    }
    if (n > 0) idle = 0;
    i += n;
  }
}

}  // namespace

void scan(EscapeContext& c, std::string_view s, std::vector<Edit>* edits,
          std::string* error_text) {
  scan_nested(c, s, Scan{edits, 0, error_text});
}

EscapeContext after_value(EscapeContext c) {
  c.tail_len = 0;
  c.tail = {};
  // A value in code or in a regular expression is never empty, so it ends any token that the
  // text before it began; one in a template literal or a comment may print nothing.
  if (c.state == State::kJsRegexp) c.js_open = 0;
  switch (c.state) {
    case State::kJs:
      js_after_value(c);
      break;
    case State::kUrl:
    case State::kCssUrl:
      // The value may have been empty, and it may end in what text after it makes a scheme.
      if (c.url == UrlPart::kNone) c.url = UrlPart::kScheme;
      break;
    case State::kCssDqStr:
    case State::kCssSqStr:
      if (c.css_url && c.url == UrlPart::kNone) c.url = UrlPart::kScheme;
      break;
    case State::kTag:
    case State::kTagJoin:
    case State::kAfterName:
      // A value that stands for an attribute name; what follows must not extend it.
      c.state = State::kAttrName;
      c.tag_alts = 0;
      c.attr = AttrType::kPlain;
      break;
    default:
      break;
  }
  return c;
}

namespace {

// Finds one URL part that covers both branches. kPreQuery with kQuery gives kUnknown, since the
// value may or may not stand in a query; a script on one side wins, and join turns that mix into
// an error.
UrlPart join_url(UrlPart a, UrlPart b) {
  if (a == b) return a;
  auto pre = [](UrlPart p) {
    return p == UrlPart::kNone || p == UrlPart::kScheme || p == UrlPart::kPreQuery;
  };
  if (pre(a) && pre(b)) {
    // A value where either could hold meets the stricter check.
    return a == UrlPart::kScheme || b == UrlPart::kScheme ? UrlPart::kScheme : UrlPart::kNone;
  }
  if (a == UrlPart::kScript || b == UrlPart::kScript) return UrlPart::kScript;
  return UrlPart::kUnknown;
}

}  // namespace

// The callers name the two contexts themselves: a join's own error text stays short.
constexpr const char* kBranchesDiffer = "branches end in different contexts";

EscapeContext join(const EscapeContext& a, const EscapeContext& b) {
  if (same(a, b)) return a;
  EscapeContext x = a, y = b;
  // Flags that make the next text or value stricter hold if either branch set them.
  x.after_lt = y.after_lt = a.after_lt || b.after_lt;
  x.name_open = y.name_open = a.name_open || b.name_open;
  x.amp_open = y.amp_open = a.amp_open || b.amp_open;
  x.js_open = y.js_open = a.js_open | b.js_open;
  if (a.js != b.js) x.js = y.js = JsCtx::kUnknown;
  if (a.js_bol != b.js_bol) x.js_bol = y.js_bol = 2;
  if (a.url != b.url) {
    UrlPart u = join_url(a.url, b.url);
    if (u == UrlPart::kScript && (a.url != UrlPart::kScript || b.url != UrlPart::kScript)) {
      return error_ctx(kBranchesDiffer);
    }
    x.url = y.url = u;
  }
  std::uint8_t alt_a = a.state == State::kTagJoin ? a.tag_alts : tag_alt(a.state);
  std::uint8_t alt_b = b.state == State::kTagJoin ? b.tag_alts : tag_alt(b.state);
  if (alt_a != 0 && alt_b != 0 && alt_a != alt_b) {
    x.state = y.state = State::kTagJoin;
    x.tag_alts = y.tag_alts = alt_a | alt_b;
    x.attr = y.attr = AttrType::kNone;
  }
  if (same(x, y)) return x;
  return error_ctx(kBranchesDiffer);
}

std::string describe(const EscapeContext& c) {
  std::string s;
  switch (c.state) {
    case State::kText:
      s = "text";
      break;
    case State::kRcdata:
    case State::kRawText:
      s = "text";
      break;
    case State::kTag:
      s = "inside a tag";
      break;
    case State::kTagJoin:
      s = "inside a tag after branches that end in different parts of it";
      break;
    case State::kAttrName:
      s = "inside an attribute name";
      break;
    case State::kAfterName:
      s = "after an attribute name";
      break;
    case State::kBeforeValue:
      s = "before an attribute value";
      break;
    case State::kAttr:
      s = "inside an attribute value";
      break;
    case State::kUrl:
      s = c.url == UrlPart::kQuery ? "inside the query of a URL" : "inside a URL";
      break;
    case State::kJs:
      s = "inside JavaScript";
      break;
    case State::kJsDqStr:
    case State::kJsSqStr:
      s = "inside a JavaScript string";
      break;
    case State::kJsTmpl:
      s = "inside a JavaScript template literal";
      break;
    case State::kJsRegexp:
      s = "inside a JavaScript regular expression";
      break;
    case State::kJsLineCmt:
    case State::kJsBlockCmt:
      s = "inside a JavaScript comment";
      break;
    case State::kCss:
      s = "inside CSS";
      break;
    case State::kCssDqStr:
    case State::kCssSqStr:
      s = "inside a CSS string";
      break;
    case State::kCssUrl:
      s = "inside a CSS url()";
      break;
    case State::kCssCmt:
      s = "inside a CSS comment";
      break;
    case State::kHtmlCmt:
    case State::kBogusCmt:
      s = "inside an HTML comment";
      break;
    case State::kError:
      return c.error ? c.error : "an error";
  }
  if (c.elem != Elem::kNone) s += fmt::format(" of <{}>", elem_name(c.elem));
  if (c.html_script) s += " of a <script> that holds HTML";
  if (c.delim == Delim::kDq) s += " (double-quoted attribute)";
  if (c.delim == Delim::kSq) s += " (single-quoted attribute)";
  if (c.delim == Delim::kSpace || c.delim == Delim::kSynth) s += " (unquoted attribute)";
  return s;
}

}  // namespace halvora::tmpl::detail
