#include "lib/tmpl/context.h"

#include <fmt/format.h>

#include "lib/core/text.h"

namespace halvora::tmpl::detail {
namespace {

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f';
}
bool is_alpha(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool is_ident(char c) {
  return is_alpha(c) || (c >= '0' && c <= '9') || c == '_' || c == '$';
}

Context error_ctx(std::string msg) {
  Context c;
  c.state = State::Error;
  c.error = std::move(msg);
  return c;
}

// Tag and attribute names are compared in lower case; longer names than this matter to no rule.
constexpr std::size_t kMaxName = 48;

struct LowerName {
  char buf[kMaxName];
  std::size_t len = 0;
  bool too_long = false;
  explicit LowerName(std::string_view s) {
    too_long = s.size() > kMaxName;
    len = std::min(s.size(), kMaxName);
    for (std::size_t i = 0; i < len; ++i) {
      char c = s[i];
      buf[i] = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    }
  }
  std::string_view view() const { return {buf, len}; }
};

Elem elem_of(std::string_view name) {
  LowerName lower(name);
  std::string_view n = lower.view();
  if (lower.too_long) return Elem::None;
  if (n == "script") return Elem::Script;
  if (n == "style") return Elem::Style;
  if (n == "textarea") return Elem::Textarea;
  if (n == "title") return Elem::Title;
  return Elem::None;
}

std::string_view elem_name(Elem e) {
  switch (e) {
    case Elem::Script:
      return "script";
    case Elem::Style:
      return "style";
    case Elem::Textarea:
      return "textarea";
    case Elem::Title:
      return "title";
    case Elem::None:
      break;
  }
  return "";
}

}  // namespace

AttrType attr_type(std::string_view raw) {
  std::string name;
  LowerName lower(raw);
  std::string_view n = lower.view();
  if (lower.too_long) {
    name = core::ascii_lower(raw);
    n = name;
  }
  if (n.starts_with("data-")) n.remove_prefix(5);
  if (auto colon = n.find(':'); colon != std::string_view::npos && !n.starts_with("hx-on")) {
    if (n.substr(0, colon) == "xmlns") return AttrType::Url;
    n.remove_prefix(colon + 1);
  }
  // Event handlers, and the attributes of the front-end library that evaluate JavaScript.
  if (n.starts_with("on") || n.starts_with("hx-on") || n == "hx-vals" || n == "hx-vars" ||
      n == "hx-headers") {
    return AttrType::Script;
  }
  if (n == "style") return AttrType::Style;
  static constexpr std::string_view kUrlAttrs[] = {
      "action",     "archive",   "background",  "cite",          "classid",  "codebase", "data",
      "formaction", "href",      "icon",        "longdesc",      "manifest", "poster",   "profile",
      "src",        "srcset",    "usemap",      "ping",          "hx-get",   "hx-post",  "hx-put",
      "hx-patch",   "hx-delete", "hx-push-url", "hx-replace-url"};
  for (auto u : kUrlAttrs) {
    if (n == u) return AttrType::Url;
  }
  if (n.find("src") != std::string_view::npos || n.find("uri") != std::string_view::npos ||
      n.find("url") != std::string_view::npos) {
    return AttrType::Url;
  }
  return AttrType::Plain;
}

namespace {

Context value_context(const Context& tag, Delim delim) {
  Context c;
  c.elem = tag.elem;
  c.attr = tag.attr;
  c.delim = delim;
  switch (tag.attr) {
    case AttrType::Url:
      c.state = State::Url;
      break;
    case AttrType::Script:
      c.state = State::Js;
      break;
    case AttrType::Style:
      c.state = State::Css;
      break;
    default:
      c.state = State::Attr;
      break;
  }
  return c;
}

Context content_context(Elem e) {
  Context c;
  c.elem = e;
  switch (e) {
    case Elem::Script:
      c.state = State::Js;
      break;
    case Elem::Style:
      c.state = State::Css;
      break;
    case Elem::Textarea:
    case Elem::Title:
      c.state = State::Rcdata;
      break;
    case Elem::None:
      c.elem = Elem::None;
      break;
  }
  return c;
}

// The offset of "</name" (any case) followed by a delimiter, or npos.
std::size_t find_end_tag(std::string_view s, std::string_view name) {
  std::size_t i = 0;
  while ((i = s.find("</", i)) != std::string_view::npos) {
    std::size_t j = i + 2;
    if (j + name.size() <= s.size() && core::iequals_ascii(s.substr(j, name.size()), name)) {
      std::size_t k = j + name.size();
      if (k == s.size() || is_space(s[k]) || s[k] == '/' || s[k] == '>') return i;
    }
    i += 2;
  }
  return std::string_view::npos;
}

struct Entity {
  std::string_view name;
  char ch;
};
constexpr Entity kEntities[] = {
    {"quot", '"'},   {"QUOT", '"'},   {"apos", '\''},  {"amp", '&'},    {"AMP", '&'},
    {"lt", '<'},     {"LT", '<'},     {"gt", '>'},     {"GT", '>'},     {"sol", '/'},
    {"bsol", '\\'},  {"grave", '`'},  {"lpar", '('},   {"rpar", ')'},   {"colon", ':'},
    {"num", '#'},    {"excl", '!'},   {"quest", '?'},  {"equals", '='}, {"plus", '+'},
    {"comma", ','},  {"period", '.'}, {"semi", ';'},   {"Tab", '\t'},   {"NewLine", '\n'},
    {"lsqb", '['},   {"rsqb", ']'},   {"lbrack", '['}, {"rbrack", ']'}, {"lcub", '{'},
    {"rcub", '}'},   {"lbrace", '{'}, {"rbrace", '}'}, {"ast", '*'},    {"dollar", '$'},
    {"percnt", '%'}, {"commat", '@'}, {"Hat", '^'},    {"verbar", '|'}, {"vert", '|'},
    {"lowbar", '_'}, {"hyphen", '-'}, {"dash", '-'},
};

// Attribute values are entity-decoded by the browser before their JavaScript, CSS or URL is
// read, so their context is followed on the decoded text.
std::string decode_entities(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '&') {
      out += s[i];
      continue;
    }
    std::size_t j = i + 1;
    if (j < s.size() && s[j] == '#') {
      ++j;
      bool hex = j < s.size() && (s[j] == 'x' || s[j] == 'X');
      if (hex) ++j;
      std::size_t start = j;
      unsigned long v = 0;
      while (j < s.size() && j - start < 8) {
        char c = s[j];
        int d = (c >= '0' && c <= '9')        ? c - '0'
                : hex && c >= 'a' && c <= 'f' ? c - 'a' + 10
                : hex && c >= 'A' && c <= 'F' ? c - 'A' + 10
                                              : -1;
        if (d < 0) break;
        v = v * (hex ? 16 : 10) + static_cast<unsigned long>(d);
        ++j;
      }
      if (j == start) {
        out += '&';
        continue;
      }
      if (j < s.size() && s[j] == ';') ++j;
      out += v < 0x80 ? static_cast<char>(v) : 'x';
      i = j - 1;
      continue;
    }
    bool found = false;
    for (const auto& e : kEntities) {
      if (s.substr(j).starts_with(e.name)) {
        std::size_t k = j + e.name.size();
        if (k < s.size() && s[k] == ';') ++k;
        out += e.ch;
        i = k - 1;
        found = true;
        break;
      }
    }
    if (!found) out += '&';
  }
  return out;
}

bool regexp_precedes(std::string_view word) {
  static constexpr std::string_view kWords[] = {"return", "typeof", "case",       "delete", "do",
                                                "else",   "in",     "instanceof", "new",    "throw",
                                                "void",   "yield",  "await"};
  for (auto w : kWords) {
    if (w == word) return true;
  }
  return false;
}

std::size_t js_step(Context& c, std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    char ch = s[i];
    switch (ch) {
      case '"':
        c.state = State::JsDqStr;
        return i + 1;
      case '\'':
        c.state = State::JsSqStr;
        return i + 1;
      case '`':
        if (c.in_tmpl_expr) {
          c = error_ctx("nested JavaScript template literals are not supported");
          return i + 1;
        }
        c.state = State::JsTmpl;
        return i + 1;
      case '/':
        if (i + 1 < s.size() && s[i + 1] == '/') {
          c.state = State::JsLineCmt;
          return i + 2;
        }
        if (i + 1 < s.size() && s[i + 1] == '*') {
          c.state = State::JsBlockCmt;
          return i + 2;
        }
        if (c.js == JsCtx::Unknown) {
          c = error_ctx("'/' could start a division or a regular expression");
          return i + 1;
        }
        if (c.js == JsCtx::Regexp) {
          c.state = State::JsRegexp;
          c.in_regexp_class = false;
          return i + 1;
        }
        c.js = JsCtx::Regexp;
        continue;
      case '{':
        if (c.in_tmpl_expr) {
          if (c.tmpl_braces == 255) {
            c = error_ctx("braces nested too deeply in a template literal");
            return i + 1;
          }
          ++c.tmpl_braces;
        }
        c.js = JsCtx::Regexp;
        continue;
      case '}':
        if (c.in_tmpl_expr) {
          if (c.tmpl_braces == 0) {
            c.in_tmpl_expr = false;
            c.state = State::JsTmpl;
            return i + 1;
          }
          --c.tmpl_braces;
        }
        c.js = JsCtx::Regexp;
        continue;
      case ')':
      case ']':
        c.js = JsCtx::DivOp;
        continue;
      case '+':
      case '-':
        if (i + 1 < s.size() && s[i + 1] == ch) {
          ++i;
          c.js = JsCtx::DivOp;
        } else {
          c.js = JsCtx::Regexp;
        }
        continue;
      default:
        break;
    }
    if (is_space(ch)) continue;
    if (is_ident(ch)) {
      std::size_t j = i;
      while (j < s.size() && is_ident(s[j])) ++j;
      c.js = regexp_precedes(s.substr(i, j - i)) ? JsCtx::Regexp : JsCtx::DivOp;
      i = j - 1;
      continue;
    }
    c.js = JsCtx::Regexp;
  }
  return s.size();
}

std::size_t quoted_step(Context& c, std::string_view s, char quote, State back) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\') {
      ++i;
      continue;
    }
    if (s[i] == quote) {
      c.state = back;
      c.js = JsCtx::DivOp;
      return i + 1;
    }
  }
  return s.size();
}

std::size_t until(Context& c, std::string_view s, std::string_view end, State back) {
  std::size_t i = s.find(end);
  if (i == std::string_view::npos) return s.size();
  c.state = back;
  return i + end.size();
}

// One step inside JavaScript, CSS, a URL or an attribute value, where end tags and attribute
// delimiters have already been cut off.
std::size_t inner_step(Context& c, std::string_view s) {
  switch (c.state) {
    case State::Attr:
    case State::Rcdata:
      return s.size();
    case State::Url:
      // Browsers skip leading white space, so a URL has not started until something else.
      if (c.url == UrlPart::None && s.find_first_not_of(" \t\n\f\r") != std::string_view::npos) {
        c.url = UrlPart::PreQuery;
      }
      if (s.find_first_of("?#") != std::string_view::npos) c.url = UrlPart::Query;
      return s.size();
    case State::Js:
      return js_step(c, s);
    case State::JsDqStr:
      return quoted_step(c, s, '"', State::Js);
    case State::JsSqStr:
      return quoted_step(c, s, '\'', State::Js);
    case State::JsTmpl:
      for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '\\') {
          ++i;
        } else if (s[i] == '`') {
          c.state = State::Js;
          c.js = JsCtx::DivOp;
          return i + 1;
        } else if (s[i] == '$' && i + 1 < s.size() && s[i + 1] == '{') {
          c.state = State::Js;
          c.js = JsCtx::Regexp;
          c.in_tmpl_expr = true;
          c.tmpl_braces = 0;
          return i + 2;
        }
      }
      return s.size();
    case State::JsRegexp:
      for (std::size_t i = 0; i < s.size(); ++i) {
        char ch = s[i];
        if (ch == '\\') {
          ++i;
        } else if (ch == '[') {
          c.in_regexp_class = true;
        } else if (ch == ']') {
          c.in_regexp_class = false;
        } else if (ch == '/' && !c.in_regexp_class) {
          c.state = State::Js;
          c.js = JsCtx::DivOp;
          return i + 1;
        }
      }
      return s.size();
    case State::JsLineCmt: {
      std::size_t i = s.find_first_of("\r\n");
      if (i == std::string_view::npos) return s.size();
      c.state = State::Js;
      return i + 1;
    }
    case State::JsBlockCmt:
      return until(c, s, "*/", State::Js);
    case State::Css:
      for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '"') {
          c.state = State::CssDqStr;
          return i + 1;
        }
        if (s[i] == '\'') {
          c.state = State::CssSqStr;
          return i + 1;
        }
        if (s[i] == '/' && i + 1 < s.size() && s[i + 1] == '*') {
          c.state = State::CssCmt;
          return i + 2;
        }
      }
      return s.size();
    case State::CssDqStr:
      return quoted_step(c, s, '"', State::Css);
    case State::CssSqStr:
      return quoted_step(c, s, '\'', State::Css);
    case State::CssCmt:
      return until(c, s, "*/", State::Css);
    default:
      c = error_ctx("unexpected state inside a value");
      return s.size();
  }
}

void run_inner(Context& c, std::string_view s) {
  std::size_t i = 0;
  while (i < s.size() && c.state != State::Error) i += inner_step(c, s.substr(i));
}

std::size_t text_step(Context& c, std::string_view s) {
  std::size_t i = 0;
  while (true) {
    std::size_t lt = s.find('<', i);
    if (lt == std::string_view::npos) return s.size();
    if (s.substr(lt).starts_with("<!--")) {
      c.state = State::HtmlCmt;
      return lt + 4;
    }
    std::size_t j = lt + 1;
    bool end_tag = j < s.size() && s[j] == '/';
    if (end_tag) ++j;
    if (j < s.size() && is_alpha(s[j])) {
      std::size_t k = j;
      while (k < s.size() && !is_space(s[k]) && s[k] != '>' && s[k] != '/') ++k;
      c.elem = end_tag ? Elem::None : elem_of(s.substr(j, k - j));
      c.state = State::Tag;
      c.name_open = k == s.size();
      return k;
    }
    std::string_view tail = s.substr(lt);
    if (tail == "<" || tail == "</" || tail == "<!" || tail == "<!-") {
      // What comes next (a value, or a branch) could make this a tag or a comment.
      c.after_lt = true;
      return s.size();
    }
    i = lt + 1;
  }
}

std::size_t skip_space(std::string_view s, std::size_t i) {
  while (i < s.size() && is_space(s[i])) ++i;
  return i;
}

std::size_t tag_step(Context& c, std::string_view s) {
  std::size_t i = 0;
  while (i < s.size() && (is_space(s[i]) || s[i] == '/')) ++i;
  if (i == s.size()) return i;
  if (s[i] == '>') {
    c = content_context(c.elem);
    return i + 1;
  }
  std::size_t k = i;
  while (k < s.size() && !is_space(s[k]) && s[k] != '=' && s[k] != '>' && s[k] != '/') ++k;
  if (k == i) ++k;  // a stray '='
  c.attr = attr_type(s.substr(i, k - i));
  c.state = k == s.size() ? State::AttrName : State::AfterName;
  return k;
}

std::size_t step(Context& c, std::string_view s) {
  if (c.delim != Delim::None) {
    std::size_t end = c.delim == Delim::Dq   ? s.find('"')
                      : c.delim == Delim::Sq ? s.find('\'')
                                             : s.find_first_of(" \t\n\f\r>");
    std::string_view inner = s.substr(0, end);
    if (inner.find('&') != std::string_view::npos) {
      run_inner(c, decode_entities(inner));
    } else {
      run_inner(c, inner);
    }
    if (c.state == State::Error || end == std::string_view::npos) return s.size();
    bool unquoted = c.delim == Delim::Space;
    Elem e = c.elem;
    c = Context{};
    c.state = State::Tag;
    c.elem = e;
    return end + (unquoted ? 0 : 1);
  }
  switch (c.state) {
    case State::Text:
      if (c.after_lt) {
        c.after_lt = false;
        if (!s.empty() && (is_alpha(s[0]) || s[0] == '/' || s[0] == '!' || s[0] == '-')) {
          c = error_ctx("a tag is split by an action or a branch");
          return 0;
        }
      }
      return text_step(c, s);
    case State::Tag:
      if (c.name_open) {
        c.name_open = false;
        if (!s.empty() && !is_space(s[0]) && s[0] != '>' && s[0] != '/') {
          c = error_ctx("a tag name is split by an action or a branch");
          return 0;
        }
      }
      return tag_step(c, s);
    case State::AttrName:
      if (!s.empty() && !is_space(s[0]) && s[0] != '=' && s[0] != '>' && s[0] != '/') {
        c = error_ctx("an attribute name is split by an action or a branch");
        return 0;
      }
      c.state = State::AfterName;
      return 0;
    case State::AfterName: {
      std::size_t i = skip_space(s, 0);
      if (i == s.size()) return i;
      if (s[i] == '=') {
        c.state = State::BeforeValue;
        return i + 1;
      }
      c.state = State::Tag;
      c.attr = AttrType::None;
      return i;
    }
    case State::BeforeValue: {
      std::size_t i = skip_space(s, 0);
      if (i == s.size()) return i;
      if (s[i] == '"') {
        c = value_context(c, Delim::Dq);
        return i + 1;
      }
      if (s[i] == '\'') {
        c = value_context(c, Delim::Sq);
        return i + 1;
      }
      if (s[i] == '>') {
        c.state = State::Tag;
        c.attr = AttrType::None;
        return i;
      }
      c = value_context(c, Delim::Space);
      return i;
    }
    case State::HtmlCmt:
      return until(c, s, "-->", State::Text);
    case State::Error:
      return s.size();
    default: {
      // The content of <script>, <style>, <title> or <textarea> runs to its end tag.
      std::size_t end = find_end_tag(s, elem_name(c.elem));
      run_inner(c, s.substr(0, end));
      if (c.state == State::Error || end == std::string_view::npos) return s.size();
      c = Context{};
      return end;
    }
  }
}

}  // namespace

Context scan(Context c, std::string_view s, std::string* stripped, bool* changed) {
  std::size_t i = 0;
  std::size_t keep_from = 0;  // start of the text not yet copied to *stripped
  bool dropped = false;
  int idle = 0;
  while (i < s.size() && c.state != State::Error) {
    State before = c.state;
    std::size_t n = step(c, s.substr(i));
    if (stripped) {
      if (before == State::HtmlCmt) {
        if (!dropped) stripped->clear();
        stripped->append(s.substr(keep_from, i - keep_from));
        keep_from = i + n;
        dropped = true;
      } else if (c.state == State::HtmlCmt) {
        if (!dropped) stripped->clear();
        stripped->append(s.substr(keep_from, i + n - 4 - keep_from));
        keep_from = i + n;
        dropped = true;
      }
    }
    // Steps that consume nothing only change state; a handful in a row would mean a loop.
    if (n == 0 && ++idle > 8) return error_ctx("internal error: the HTML scanner made no progress");
    if (n > 0) idle = 0;
    i += n;
  }
  if (stripped && dropped) {
    stripped->append(s.substr(std::min(keep_from, s.size())));
    *changed = true;
  }
  return c;
}

Context after_value(Context c) {
  switch (c.state) {
    case State::Js:
      c.js = JsCtx::DivOp;
      break;
    case State::Url:
      // The value may have been empty, so a URL that has not started still has not: the next
      // value is checked for its scheme too ("{{.A}}{{.B}}" must not make "javascript:").
      break;
    case State::Tag:
    case State::AfterName:
      // A value that stands for an attribute name; what follows must not extend it.
      c.state = State::AttrName;
      c.attr = AttrType::Plain;
      break;
    default:
      break;
  }
  return c;
}

// The context that `c` turns into once the next byte is known to continue the tag: a tag
// awaiting a name behaves like one inside an (ordinary) name, and a tag awaiting a value like
// one inside an unquoted value. Lets `<input {{if .C}}checked{{end}}>` join its branches.
Context nudge(const Context& c) {
  Context n = c;
  switch (c.state) {
    case State::Tag:
      n.state = State::AttrName;
      n.attr = AttrType::Plain;
      break;
    case State::AfterName:
      n.state = State::AttrName;
      break;
    case State::BeforeValue:
      n = value_context(c, Delim::Space);
      break;
    default:
      break;
  }
  return n;
}

Context join(const Context& a, const Context& b) {
  if (a.key() == b.key()) return a;
  {
    // A branch that may still be inside a tag name (or right after '<') joins one that is
    // not as the stricter of the two.
    Context x = a, y = b;
    x.after_lt = y.after_lt = a.after_lt || b.after_lt;
    x.name_open = y.name_open = a.name_open || b.name_open;
    if (x.key() == y.key()) return x;
  }
  if (Context na = nudge(a), nb = nudge(b); na.key() != a.key() || nb.key() != b.key()) {
    Context j = join(na, nb);
    if (j.state != State::Error) return j;
  }
  Context x = a, y = b;
  x.url = y.url = UrlPart::None;
  if (x.key() == y.key()) {
    x.url = UrlPart::Unknown;
    return x;
  }
  x = a;
  y = b;
  x.js = y.js = JsCtx::Regexp;
  if (x.key() == y.key()) {
    x.js = JsCtx::Unknown;
    return x;
  }
  return error_ctx(fmt::format("{} and {}", describe(a), describe(b)));
}

std::string describe(const Context& c) {
  std::string s;
  switch (c.state) {
    case State::Text:
      s = "text";
      break;
    case State::Rcdata:
      s = "text";
      break;
    case State::Tag:
      s = "inside a tag";
      break;
    case State::AttrName:
      s = "inside an attribute name";
      break;
    case State::AfterName:
      s = "after an attribute name";
      break;
    case State::BeforeValue:
      s = "before an attribute value";
      break;
    case State::Attr:
      s = "inside an attribute value";
      break;
    case State::Url:
      s = c.url == UrlPart::Query ? "inside the query of a URL" : "inside a URL";
      break;
    case State::Js:
      s = "inside JavaScript";
      break;
    case State::JsDqStr:
    case State::JsSqStr:
      s = "inside a JavaScript string";
      break;
    case State::JsTmpl:
      s = "inside a JavaScript template literal";
      break;
    case State::JsRegexp:
      s = "inside a JavaScript regular expression";
      break;
    case State::JsLineCmt:
    case State::JsBlockCmt:
      s = "inside a JavaScript comment";
      break;
    case State::Css:
      s = "inside CSS";
      break;
    case State::CssDqStr:
    case State::CssSqStr:
      s = "inside a CSS string";
      break;
    case State::CssCmt:
      s = "inside a CSS comment";
      break;
    case State::HtmlCmt:
      s = "inside an HTML comment";
      break;
    case State::Error:
      return c.error;
  }
  if (c.elem != Elem::None) s += fmt::format(" of <{}>", elem_name(c.elem));
  if (c.delim == Delim::Dq) s += " (double-quoted attribute)";
  if (c.delim == Delim::Sq) s += " (single-quoted attribute)";
  if (c.delim == Delim::Space) s += " (unquoted attribute)";
  return s;
}

}  // namespace halvora::tmpl::detail
