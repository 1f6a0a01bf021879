/*
 * Text helpers that walk a byte string by UTF-8 code points or by single bytes and share no state.
 * Those that read code points go through decode(), where a length of 0 means the bytes are not
 * valid UTF-8; each caller then settles what happens to the offending byte: keep it, escape it,
 * stop there or report failure. Positions and lengths are byte counts throughout. Text comes back
 * as a new string, except that trim_space returns a view into its argument, while append_utf8 and
 * escape_html add to the caller's string.
 */
#include "lib/core/text.h"

#include <fmt/format.h>
#include <utf8proc.h>

#include <array>

#include "lib/core/hex.h"

namespace halvora::core {
namespace {

// Decodes one code point at `pos`; returns its length in bytes, or 0 for invalid UTF-8.
std::size_t decode(std::string_view s, std::size_t pos, char32_t& cp) {
  utf8proc_int32_t c = 0;
  auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data() + pos),
                            static_cast<utf8proc_ssize_t>(s.size() - pos), &c);
  // Errors come back negative, and 0 means no bytes were left, so `pos` may equal the size. `cp`
  // keeps its old value in both cases.
  if (n <= 0) return 0;
  cp = static_cast<char32_t>(c);
  return static_cast<std::size_t>(n);
}

// Length of the valid code point that ends at `end`, or 0.
std::size_t decode_back(std::string_view s, std::size_t end, char32_t& cp) {
  // A UTF-8 sequence has at most four bytes, so the lead byte is looked for no further back than
  // that.
  for (std::size_t len = 1; len <= 4 && len <= end; ++len) {
    std::size_t start = end - len;
    auto lead = static_cast<unsigned char>(s[start]);
    if ((lead & 0xC0) == 0x80) continue;  // continuation byte: keep walking back
    std::size_t n = decode(s, start, cp);
    // The sequence must end exactly at `end`. In C3 A9 80 the walk stops at C3 with len 3, but
    // decoding gives 2: the last byte is a stray, and the answer is 0.
    return n == len ? n : 0;
  }
  return 0;
}

}  // namespace

std::size_t decode_utf8(std::string_view text, std::size_t pos, char32_t& cp) {
  return decode(text, pos, cp);
}

std::string escape_controls(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    char32_t cp = 0;
    std::size_t n = decode(text, i, cp);
    const bool control = n == 0 || cp < 0x20 || (cp >= 0x7f && cp <= 0x9f);
    // An invalid byte is escaped alone, and decoding resumes at the very next byte.
    if (n == 0) n = 1;
    if (control) {
      // A C1 control is valid UTF-8 of two bytes, and both are written: U+0085 gives "\xc2\x85".
      for (std::size_t k = i; k < i + n; ++k) {
        out.append("\\x");
        append_hex(out, static_cast<unsigned char>(text[k]));
      }
    } else {
      out.append(text.substr(i, n));
    }
    i += n;
  }
  return out;
}

std::string fold_lines(std::string_view text) {
  auto folds = [](char c) { return c == '\n' || c == '\r' || c == '\t' || c == '\v' || c == '\f'; };
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    if (text[i] != ' ' && !folds(text[i])) {
      out.push_back(text[i++]);
      continue;
    }
    // Takes the whole run of blanks before deciding: "a \n b" becomes "a b", while the two spaces
    // in "a  b" hold no break and stay as they are.
    std::size_t end = i;
    bool folded = false;
    while (end < text.size() && (text[end] == ' ' || folds(text[end])))
      folded |= folds(text[end++]);
    if (!folded) {
      out.append(text.substr(i, end - i));
    } else if (i > 0 && end < text.size()) {
      out.push_back(' ');
    }
    i = end;
  }
  return out;
}

bool is_unicode_space(char32_t cp) {
  switch (cp) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

bool is_valid_utf8(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    char32_t cp = 0;
    std::size_t n = decode_utf8(text, pos, cp);
    if (n == 0) return false;
    pos += n;
  }
  return true;
}

std::string_view trim_space(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    char32_t cp = 0;
    std::size_t n = decode(text, begin, cp);
    if (n == 0 || !is_unicode_space(cp)) break;
    begin += n;
  }
  std::size_t end = text.size();
  // Stopping at `begin` makes text that is all white space an empty view. An invalid byte ends the
  // trimming on either side, as a letter would.
  while (end > begin) {
    char32_t cp = 0;
    std::size_t n = decode_back(text, end, cp);
    if (n == 0 || !is_unicode_space(cp)) break;
    end -= n;
  }
  return text.substr(begin, end - begin);
}

std::string to_lower(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    auto byte = static_cast<unsigned char>(text[pos]);
    if (byte < 0x80) {
      // 'A' to 'Z' lie 32 below their lower-case letters; other ASCII bytes are copied unchanged.
      out.push_back(byte >= 'A' && byte <= 'Z' ? static_cast<char>(byte + 32) : text[pos]);
      ++pos;
      continue;
    }
    char32_t cp = 0;
    std::size_t n = decode(text, pos, cp);
    if (n == 0) {
      out.push_back(text[pos]);
      ++pos;
      continue;
    }
    if (cp == 0x130) {
      // The one letter whose full lower-case form is two code points: i + combining dot.
      out.append("i\u0307");
      pos += n;
      continue;
    }
    utf8proc_uint8_t buf[4];
    // Maps one code point to one code point, which is why U+0130 is handled above. The byte length
    // can still change: the Kelvin sign U+212A takes three bytes, its lower case "k" one.
    auto lower = utf8proc_tolower(static_cast<utf8proc_int32_t>(cp));
    auto len = utf8proc_encode_char(lower, buf);
    out.append(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(len));
    pos += n;
  }
  return out;
}

void append_utf8(std::string& out, char32_t cp) {
  // Replaced before encoding, because utf8proc would write a surrogate as three bytes that are not
  // valid UTF-8 and would write nothing for a value beyond the range.
  if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = 0xFFFD;
  utf8proc_uint8_t buf[4];
  auto len = utf8proc_encode_char(static_cast<utf8proc_int32_t>(cp), buf);
  out.append(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(len));
}

std::string quote(std::string_view text) {
  std::string out = "\"";
  std::size_t pos = 0;
  while (pos < text.size()) {
    auto byte = static_cast<unsigned char>(text[pos]);
    char32_t cp = byte;
    // ASCII needs no decoding: `cp` already holds the byte.
    std::size_t n = byte < 0x80 ? 1 : decode(text, pos, cp);
    if (n == 0) {
      append_hex(out.append("\\x"), byte);
      ++pos;
      continue;
    }
    switch (cp) {
      case '\a':
        out.append("\\a");
        break;
      case '\b':
        out.append("\\b");
        break;
      case '\f':
        out.append("\\f");
        break;
      case '\n':
        out.append("\\n");
        break;
      case '\r':
        out.append("\\r");
        break;
      case '\t':
        out.append("\\t");
        break;
      case '\v':
        out.append("\\v");
        break;
      case '\\':
        out.append("\\\\");
        break;
      case '"':
        out.append("\\\"");
        break;
      default: {
        // ASCII is classed by hand, with PO standing for "prints". Its real category would put the
        // ordinary space among the separators below and escape it.
        auto cat = cp < 0x80
                       ? (cp >= 0x20 && cp < 0x7f ? UTF8PROC_CATEGORY_PO : UTF8PROC_CATEGORY_CC)
                       : utf8proc_category(static_cast<utf8proc_int32_t>(cp));
        bool printable = cat != UTF8PROC_CATEGORY_CN && cat != UTF8PROC_CATEGORY_CC &&
                         cat != UTF8PROC_CATEGORY_CF && cat != UTF8PROC_CATEGORY_CS &&
                         cat != UTF8PROC_CATEGORY_CO && cat != UTF8PROC_CATEGORY_ZS &&
                         cat != UTF8PROC_CATEGORY_ZL && cat != UTF8PROC_CATEGORY_ZP;
        if (printable) {
          out.append(text.substr(pos, n));
        } else if (cp < 0x80) {
          out.append(fmt::format("\\x{:02x}", static_cast<unsigned>(cp)));
        } else if (cp < 0x10000) {
          out.append(fmt::format("\\u{:04x}", static_cast<unsigned>(cp)));
        } else {
          out.append(fmt::format("\\U{:08x}", static_cast<unsigned>(cp)));
        }
      }
    }
    pos += n;
  }
  out.push_back('"');
  return out;
}

std::string ascii_lower(std::string_view text) {
  // Bytes from 0x80 up are left alone, so UTF-8 sequences come through intact.
  std::string out(text);
  for (char& c : out) c = to_ascii_lower(c);
  return out;
}

bool iequals_ascii(std::string_view a, std::string_view b) {
  // ASCII case never changes a length, so different sizes cannot match. Non-ASCII bytes have to be
  // identical.
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (to_ascii_lower(a[i]) != to_ascii_lower(b[i])) return false;
  }
  return true;
}

void escape_html(std::string& out, std::string_view text) {
  // Copies runs of harmless bytes whole; most text has few or no special characters.
  static constexpr auto kSpecial = [] {
    // One flag per byte value, built at compile time. Lookups must go through unsigned char, since
    // a plain char may be negative.
    std::array<bool, 256> t{};
    for (unsigned char c : {'&', '<', '>', '"', '\'', '\0'}) t[c] = true;
    return t;
  }();
  const char* p = text.data();
  const char* end = p + text.size();
  while (p < end) {
    const char* run = p;
    while (p < end && !kSpecial[static_cast<unsigned char>(*p)]) ++p;
    out.append(run, static_cast<std::size_t>(p - run));
    if (p == end) break;
    switch (*p++) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      // Each byte flagged in kSpecial needs a case here; NUL is the one left to the default, so a
      // newly flagged byte without a case would come out as U+FFFD.
      default:
        out += "\xEF\xBF\xBD";
        break;  // NUL
    }
  }
}

}  // namespace halvora::core
