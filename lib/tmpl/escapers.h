// The string escapers of HTML mode, one per context, and the escaping built-in functions.
// Each appends its result to `out`.
#pragma once

#include <string>
#include <string_view>

#include "lib/tmpl/value.h"

namespace halvora::tmpl::detail {

// Element text, RCDATA and quoted attribute values take core::escape_html.
// Unquoted attribute values: additionally white space, = and ` as entities.
void escape_html_unquoted(std::string& out, std::string_view s);
// The part of escape_html_unquoted that text already HTML-escaped still needs.
void escape_unquoted_blanks(std::string& out, std::string_view s);
// Whether escape_html changes `ch` (& < > " ' and NUL), and whether escape_unquoted_blanks does
// (white space, '=' and '`').
constexpr bool html_escaped(char ch) {
  return ch == '&' || ch == '<' || ch == '>' || ch == '"' || ch == '\'' || ch == '\0';
}
constexpr bool unquoted_blank_escaped(char ch) {
  return ch == ' ' || ch == '\t' || ch == '\n' || ch == '\r' || ch == '\f' || ch == '\v' ||
         ch == '=' || ch == '`';
}
// A value placed where an attribute name goes: kept only when it is a plain name (letters,
// digits, '-', '_') that is neither an event handler, a style nor a URL attribute.
void filter_attr_name(std::string& out, std::string_view s);

// True when `s` has no scheme or one of http, https, mailto.
bool url_scheme_allowed(std::string_view s);
// True when `s` has a ':' before any '/', '?' or '#': appended to text, it would end a scheme.
bool url_has_scheme(std::string_view s);
// Percent-encodes what may not appear in a URL, keeping its structure (/, ?, &, =, #, %...).
void normalize_url(std::string& out, std::string_view s);
// Percent-encodes everything but letters, digits and - . _ ~ (values in a query or fragment).
void escape_url_component(std::string& out, std::string_view s);
// The `urlquery` function: like escape_url_component, but a space becomes '+'.
void escape_query(std::string& out, std::string_view s);

// Inside a JavaScript string literal (and the `js` function).
void escape_js_string(std::string& out, std::string_view s);
// Inside a JavaScript regular expression literal.
void escape_js_regexp(std::string& out, std::string_view s);
// Inside a JavaScript template literal: also $ { } and ` are escaped.
void escape_js_template(std::string& out, std::string_view s);
// A whole value as a JavaScript expression: HTML-safe JSON, numbers padded with spaces.
void write_js_value(std::string& out, const Value& v);

// A value in CSS outside strings: kept when it is a plain token, else "unsafe-css".
void filter_css_value(std::string& out, std::string_view s);
// Event names and modifiers of an htmx trigger: kept when they hold nothing that could open a
// [filter] or a selector expression, else "unsafe-trigger".
void filter_hx_trigger(std::string& out, std::string_view s);
// Inside a CSS string: everything but letters, digits and a few safe marks as \HEX escapes.
void escape_css_string(std::string& out, std::string_view s);

}  // namespace halvora::tmpl::detail
