// Unicode-aware text helpers on utf8proc: white-space trimming and lower-casing.
// Bytes that are not valid UTF-8 are kept as they are.
#pragma once

#include <string>
#include <string_view>

namespace halvora::core {

// True for code points with the Unicode White_Space property (tabs, line breaks, NEL,
// no-break space, the Zs/Zl/Zp separators).
bool is_unicode_space(char32_t cp);

// `text` without leading and trailing Unicode white space.
std::string_view trim_space(std::string_view text);

// `text` with every letter mapped to its full Unicode lower-case form (context-free: the
// final-sigma rule does not apply).
std::string to_lower(std::string_view text);

// ASCII character classes and case, the same in every locale.
constexpr bool is_ascii_alpha(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
constexpr bool is_ascii_digit(char c) {
  return c >= '0' && c <= '9';
}
constexpr bool is_ascii_alnum(char c) {
  return is_ascii_alpha(c) || is_ascii_digit(c);
}
constexpr char to_ascii_lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// `text` with only ASCII letters lower-cased.
std::string ascii_lower(std::string_view text);

// Decodes the code point that starts at byte `pos` into `cp`: its length in bytes, or 0 when
// the bytes there are not valid UTF-8.
std::size_t decode_utf8(std::string_view text, std::size_t pos, char32_t& cp);

// True when all of `text` is well-formed UTF-8 (no overlong forms, surrogates or values beyond
// U+10FFFF).
bool is_valid_utf8(std::string_view text);

// Appends the UTF-8 form of `cp`; a surrogate or a value beyond U+10FFFF appends U+FFFD.
void append_utf8(std::string& out, char32_t cp);

// `text` in double quotes with special characters escaped (\n, \t, \", \\, \xNN for bytes
// that are not UTF-8, \uXXXX for code points that do not print), as error messages show it.
std::string quote(std::string_view text);

// `text` for a log line: control characters (C0, DEL and the C1 range U+0080-U+009F) and bytes
// that are not UTF-8 as "\xNN" per byte, so that logged text can never start a line of its own
// or drive the terminal that shows the log.
std::string escape_controls(std::string_view text);

// `text` on one line, for log lines: every run of blanks that holds a line break (LF, CR, VT,
// FF) or a tab becomes one space, and such a run at either end is dropped.
std::string fold_lines(std::string_view text);

// Appends `text` with & < > " ' as HTML entities and NUL as U+FFFD, safe in element text and
// in quoted attribute values.
void escape_html(std::string& out, std::string_view text);

// Case-insensitive ASCII comparison.
bool iequals_ascii(std::string_view a, std::string_view b);

}  // namespace halvora::core
