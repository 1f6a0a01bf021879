/*
 * Turns template values into text fit for one output context: HTML attributes, URLs, JavaScript,
 * CSS or htmx triggers. Two strategies are used: escapers rewrite unsuitable characters and keep
 * the value, while the filters for attribute names, CSS values and triggers keep the input whole
 * or swap it for a fixed "unsafe-..." word. The JavaScript escapers share a scanner that spots the
 * line separators U+2028 and U+2029, and json_value recurses through nested values on top of it.
 * The functions hold no state between calls and append to the caller's string, so earlier content
 * stays in place.
 */
#include "lib/tmpl/escapers.h"

#include <fmt/format.h>

#include <array>
#include <cmath>

#include "lib/core/text.h"
#include "lib/core/url.h"
#include "lib/tmpl/context.h"
#include "lib/tmpl/print.h"

namespace halvora::tmpl::detail {
namespace {

void js_unicode(std::string& out, unsigned c) {
  fmt::format_to(std::back_inserter(out), "\\u{:04x}", c);
}

// Calls emit(c) for each byte, except that the three-byte UTF-8 forms of U+2028 and U+2029
// (line terminators in JavaScript) are passed to sep(cp).
template <typename Emit, typename Sep>
void for_each_js_unit(std::string_view s, Emit emit, Sep sep) {
  // Works on bytes, not code points: other multi-byte characters reach emit one byte at a time and
  // must be copied unchanged by it. The i + 2 < s.size() test keeps a sequence cut off at the end
  // of the input from being read past; its bytes then go to emit like ordinary ones.
  for (std::size_t i = 0; i < s.size(); ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c == 0xE2 && i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(s[i + 2]) == 0xA8 ||
         static_cast<unsigned char>(s[i + 2]) == 0xA9)) {
      sep(static_cast<unsigned char>(s[i + 2]) == 0xA8 ? 0x2028u : 0x2029u);
      i += 2;
      continue;
    }
    emit(c);
  }
}

// The escapes shared by all JavaScript string-like contexts. Returns false for bytes that the
// caller should copy or treat itself.
bool js_common(std::string& out, unsigned char c) {
  // The escapes add no delimiters, so a caller can handle its own special characters first and
  // pass the rest here.
  switch (c) {
    case '\\':
      out += "\\\\";
      return true;
    case '\n':
      out += "\\n";
      return true;
    case '\r':
      out += "\\r";
      return true;
    case '\t':
      out += "\\t";
      return true;
    case '\f':
      out += "\\f";
      return true;
    case '\b':
      out += "\\b";
      return true;
    case '"':
    case '\'':
    case '`':
    case '<':
    case '>':
    case '&':
    case '+':
      js_unicode(out, c);
      return true;
    case '/':
      out += "\\/";
      return true;
    default:
      // Bytes from 0x80 up fall through to false, so the caller copies UTF-8 text as it is.
      if (c < 0x20 || c == 0x7F) {
        js_unicode(out, c);
        return true;
      }
      return false;
  }
}

void json_string(std::string& out, std::string_view s) {
  out += '"';
  for_each_js_unit(
      s,
      [&](unsigned char c) {
        switch (c) {
          case '"':
            out += "\\\"";
            break;
          case '\\':
            out += "\\\\";
            break;
          case '/':
            // Never bare: should the surrounding script be misread, a string still cannot end
            // a regular expression literal.
            out += "\\/";
            break;
          case '\n':
            out += "\\n";
            break;
          case '\r':
            out += "\\r";
            break;
          case '\t':
            out += "\\t";
            break;
          case '<':
          case '>':
          case '&':
          case '\'':
            js_unicode(out, c);
            break;
          default:
            if (c < 0x20 || c == 0x7F) {
              js_unicode(out, c);
            } else {
              out += static_cast<char>(c);
            }
        }
      },
      [&](unsigned cp) { js_unicode(out, cp); });
  out += '"';
}

// Recurses for lists, maps and records. In each case the accessor is dereferenced without a check,
// because kind() has already established which one applies.
void json_value(std::string& out, const Value& v) {
  switch (v.kind()) {
    case Value::Kind::kNull:
      out += "null";
      return;
    case Value::Kind::kBool:
      out += *v.if_bool() ? "true" : "false";
      return;
    case Value::Kind::kInt:
      fmt::format_to(std::back_inserter(out), "{}", *v.if_int());
      return;
    case Value::Kind::kDouble: {
      double d = *v.if_double();
      if (std::isfinite(d)) {
        // With no precision given, fmt writes the shortest digits that read back as the same
        // double.
        fmt::format_to(std::back_inserter(out), "{}", d);
      } else {
        // JSON has no spelling for NaN or the infinities.
        out += "null";
      }
      return;
    }
    case Value::Kind::kString:
      json_string(out, *v.if_string());
      return;
    case Value::Kind::kSafeHtml:
    case Value::Kind::kSafeUrl:
    case Value::Kind::kSafeAttr:
    case Value::Kind::kSafeCss:
    case Value::Kind::kSafeJs:
      // The special kinds count as plain text here. Even a kSafeJs value inside a list comes out
      // as a quoted string, not as code; only the executor treats a top-level one differently.
      json_string(out, *v.if_text());
      return;
    case Value::Kind::kTime: {
      std::string t;
      print_time_rfc3339(t, *v.if_time());
      json_string(out, t);
      return;
    }
    case Value::Kind::kList: {
      out += '[';
      bool first = true;
      for (const Value& e : *v.if_list()) {
        if (!first) out += ',';
        first = false;
        json_value(out, e);
      }
      out += ']';
      return;
    }
    case Value::Kind::kMap: {
      out += '{';
      bool first = true;
      for (const auto& [k, e] : *v.if_map()) {
        if (!first) out += ',';
        first = false;
        json_string(out, k);
        out += ':';
        json_value(out, e);
      }
      out += '}';
      return;
    }
    case Value::Kind::kRecord: {
      const Record& r = *v.if_record();
      out += '{';
      // Names and values live in two parallel sequences: field i of the record is named by entry i
      // of its type.
      for (std::size_t i = 0; i < r.fields.size(); ++i) {
        if (i > 0) out += ',';
        json_string(out, r.type->fields()[i]);
        out += ':';
        json_value(out, r.fields[i]);
      }
      out += '}';
      return;
    }
  }
}

// The references for what ends an unquoted attribute value (and '`', which old browsers
// took for a quote); nullptr for other characters.
const char* unquoted_blank(char ch) {
  switch (ch) {
    case ' ':
      return "&#32;";
    case '\t':
      return "&#9;";
    case '\n':
      return "&#10;";
    case '\r':
      return "&#13;";
    case '\f':
      return "&#12;";
    case '\v':
      return "&#11;";
    case '=':
      return "&#61;";
    case '`':
      return "&#96;";
    default:
      return nullptr;
  }
}

}  // namespace

void escape_unquoted_blanks(std::string& out, std::string_view s) {
  // Leaves '&', quotes and angle brackets alone, since escaping them again would break references
  // already present: "a b&amp;c" becomes "a&#32;b&amp;c".
  for (char ch : s) {
    if (const char* ref = unquoted_blank(ch)) {
      out += ref;
    } else {
      out += ch;
    }
  }
}

void escape_html_unquoted(std::string& out, std::string_view s) {
  // The blank test comes first and its reference is appended directly; passed on to escape_html,
  // the '&' of "&#32;" would be escaped in turn.
  for (char ch : s) {
    if (const char* ref = unquoted_blank(ch)) {
      out += ref;
    } else {
      core::escape_html(out, std::string_view(&ch, 1));
    }
  }
}

void filter_attr_name(std::string& out, std::string_view s) {
  // An empty name counts as not plain, so it is replaced as well and the attribute keeps a name.
  bool plain = !s.empty();
  for (unsigned char c : s) {
    if (!core::is_ascii_alnum(c) && c != '-' && c != '_') plain = false;
  }
  if (plain) {
    // HTML attribute names ignore case, so the tests run on a lowered copy: "onClick" is caught as
    // "onclick". A name that passes is written in its original case.
    std::string lower = core::ascii_lower(s);
    // Judged as on an SVG animation element, the strictest reading: there "values", "to",
    // "from" and "by" hold URLs and "attributeName" names the attribute animated.
    if (lower.starts_with("on") || lower == "style" || lower == "type" || lower == "language" ||
        lower == "http-equiv" || lower == "is" || lower.find("src") != std::string::npos ||
        lower.find("url") != std::string::npos || lower.find("uri") != std::string::npos ||
        lower == "href" || lower == "action" || lower == "formaction" || lower == "data" ||
        lower.starts_with("hx-") || lower.starts_with("data-") ||
        attr_type(lower, Elem::kAnimate) != AttrType::kPlain) {
      plain = false;
    }
  }
  out += plain ? s : std::string_view("unsafe-attr");
}

bool url_scheme_allowed(std::string_view s) {
  // Only a colon before the first '/', '?' or '#' ends a scheme. In "a/b:c" the separator is at 1
  // and the colon at 3, so the URL is relative and passes; "javascript:x" has no separator and is
  // refused.
  std::size_t colon = s.find(':');
  if (colon == std::string_view::npos) return true;
  std::size_t first_sep = s.find_first_of("/?#");
  if (first_sep != std::string_view::npos && first_sep < colon) return true;  // relative path
  // The comparison is exact apart from case, so an empty scheme or one with a leading space is
  // refused too.
  std::string scheme = core::ascii_lower(s.substr(0, colon));
  return scheme == "http" || scheme == "https" || scheme == "mailto";
}

bool url_has_scheme(std::string_view s) {
  // Without a separator find_first_of gives npos, which is larger than any colon position, so
  // "a:b" counts as having a scheme.
  std::size_t colon = s.find(':');
  return colon != std::string_view::npos && colon < s.find_first_of("/?#");
}

void normalize_url(std::string& out, std::string_view s) {
  // A lookup table built at compile time. '%' is in it so that existing escapes survive: "a%20b"
  // stays as it is, while "a b" becomes "a%20b". Quotes and parentheses are left out and therefore
  // get encoded.
  static constexpr auto kKeep = [] {
    std::array<bool, 256> t{};
    for (int c = 'a'; c <= 'z'; ++c) t[static_cast<unsigned char>(c)] = true;
    for (int c = 'A'; c <= 'Z'; ++c) t[static_cast<unsigned char>(c)] = true;
    for (int c = '0'; c <= '9'; ++c) t[static_cast<unsigned char>(c)] = true;
    for (unsigned char c : std::string_view("-._~!#$&*+,/:;=?@[]%")) t[c] = true;
    return t;
  }();
  const char* p = s.data();
  const char* end = p + s.size();
  while (p < end) {
    const char* run = p;
    while (p < end && kKeep[static_cast<unsigned char>(*p)]) ++p;
    out.append(run, static_cast<std::size_t>(p - run));
    // The run may have reached the end of the input, where there is no byte left to read.
    if (p == end) break;
    core::append_percent(out, static_cast<unsigned char>(*p++));
  }
}

void escape_url_component(std::string& out, std::string_view s) {
  // Unlike in normalize_url, '%', '&' and '=' are encoded too, so a value cannot start another
  // parameter; "a%20b" turns into "a%2520b".
  core::percent_encode(out, s, core::SpaceAs::kPercent);
}

void escape_query(std::string& out, std::string_view s) {
  core::percent_encode(out, s, core::SpaceAs::kPlus);
}

void escape_js_string(std::string& out, std::string_view s) {
  for_each_js_unit(
      s,
      [&](unsigned char c) {
        if (!js_common(out, c)) out += static_cast<char>(c);
      },
      [&](unsigned cp) { js_unicode(out, cp); });
}

void escape_js_regexp(std::string& out, std::string_view s) {
  if (s.empty()) {
    out += "(?:)";  // an empty regexp body would start a comment
    return;
  }
  for_each_js_unit(
      s,
      [&](unsigned char c) {
        switch (c) {
          case '^':
          case '$':
          case '.':
          case '|':
          case '?':
          case '*':
          case '(':
          case ')':
          case '[':
          case ']':
          case '{':
          case '}':
            out += '\\';
            out += static_cast<char>(c);
            return;
          case '-':
            out += "\\x2d";  // "\-" is not allowed in a /u regular expression
            return;
          default:
            if (!js_common(out, c)) out += static_cast<char>(c);
        }
      },
      [&](unsigned cp) { js_unicode(out, cp); });
}

void escape_js_template(std::string& out, std::string_view s) {
  for_each_js_unit(
      s,
      [&](unsigned char c) {
        if (c == '$' || c == '{' || c == '}') {
          js_unicode(out, c);
        } else if (!js_common(out, c)) {
          out += static_cast<char>(c);
        }
      },
      [&](unsigned cp) { js_unicode(out, cp); });
}

void write_js_value(std::string& out, const Value& v) {
  // The string may already hold output, so the value's first character is found at this offset. It
  // exists because json_value writes at least one character for every kind.
  std::size_t start = out.size();
  json_value(out, v);
  char first = out[start];
  // Strings, lists and maps bring their own delimiters; numbers, booleans and null do not. After
  // the template text "x-", the value -1 gives "x- -1 ".
  if (first != '"' && first != '[' && first != '{') {
    // Keeps `x-{{.}}` from becoming a decrement and two values from fusing into one token.
    out.insert(start, 1, ' ');
    out += ' ';
  }
}

void filter_css_value(std::string& out, std::string_view s) {
  // One refused byte rejects the whole value, and nothing has been appended by then. "10px"
  // passes, "url(x)" fails on its parenthesis, and an empty value passes as empty.
  for (unsigned char c : s) {
    if (!core::is_ascii_alnum(c) && c != '#' && c != '%' && c != '.' && c != ',' && c != '_' &&
        c != '-' && c != ' ' && c != '+' && c != '!') {
      out += "unsafe-css";
      return;
    }
  }
  out += s;
}

void escape_css_string(std::string& out, std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    // Bytes from 0x80 up are copied, which keeps UTF-8 characters whole. A double quote becomes
    // \22 and a space; without that space, a following "a" would be read as part of the hex
    // number.
    auto c = static_cast<unsigned char>(s[i]);
    if (core::is_ascii_alnum(c) || c >= 0x80 || c == ' ' || c == '-' || c == '_' || c == '.' ||
        c == ',' || c == '#' || c == '%' || c == '!' || c == '?' || c == '@' || c == '=' ||
        c == '*' || c == '$' || c == '[' || c == ']' || c == '^' || c == '|' || c == '~') {
      out += static_cast<char>(c);
      continue;
    }
    // Always ended by a space, which the escape consumes: whatever follows, from the value or
    // from the template, is then read as itself.
    fmt::format_to(std::back_inserter(out), "\\{:x} ", c);
  }
}

void filter_hx_trigger(std::string& out, std::string_view s) {
  // Names with modifiers such as "click delay:500ms" pass, while "click[x]" is replaced whole
  // because of its bracket.
  for (unsigned char c : s) {
    if (!core::is_ascii_alnum(c) && c != ' ' && c != '_' && c != ':' && c != '.' && c != ',' &&
        c != '#' && c != '-' && c != '%') {
      out += "unsafe-trigger";
      return;
    }
  }
  out += s;
}

}  // namespace halvora::tmpl::detail
