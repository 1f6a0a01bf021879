#include "lib/tmpl/entities.h"

#include <algorithm>
#include <cstdint>
#include <iterator>

#include "lib/core/text.h"

namespace halvora::tmpl::detail {
namespace {

struct NamedRef {
  std::string_view name;  // with its ';' where the reference needs one
  std::string_view text;  // UTF-8
};

constexpr NamedRef kNamedRefs[] = {
#include "lib/tmpl/entities_table.inc"
};
constexpr std::size_t kMaxNameLen = 32;

const NamedRef* find_named(std::string_view name) {
  auto it = std::lower_bound(std::begin(kNamedRefs), std::end(kNamedRefs), name,
                             [](const NamedRef& r, std::string_view n) { return r.name < n; });
  return it != std::end(kNamedRefs) && it->name == name ? it : nullptr;
}

// Code points that numeric references in the C1 range stand for (windows-1252).
constexpr std::uint16_t kC1[32] = {0x20AC, 0x81,   0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
                                   0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x8D,   0x017D, 0x8F,
                                   0x90,   0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
                                   0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x9D,   0x017E, 0x0178};

std::uint32_t numeric_code_point(std::uint64_t v) {
  if (v == 0 || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return 0xFFFD;
  if (v >= 0x80 && v <= 0x9F) return kC1[v - 0x80];
  return static_cast<std::uint32_t>(v);
}

// Decodes the reference that starts at s[i] == '&'; returns the bytes consumed (0: none).
std::size_t decode_one(std::string& out, std::string_view s, std::size_t i) {
  std::size_t j = i + 1;
  if (j < s.size() && s[j] == '#') {
    ++j;
    bool hex = j < s.size() && (s[j] == 'x' || s[j] == 'X');
    if (hex) ++j;
    std::size_t start = j;
    std::uint64_t v = 0;
    for (; j < s.size(); ++j) {
      char c = s[j];
      int d = (c >= '0' && c <= '9')        ? c - '0'
              : hex && c >= 'a' && c <= 'f' ? c - 'a' + 10
              : hex && c >= 'A' && c <= 'F' ? c - 'A' + 10
                                            : -1;
      if (d < 0) break;
      // Saturates: any value past the last code point decodes to U+FFFD.
      v = std::min<std::uint64_t>(v * (hex ? 16 : 10) + static_cast<unsigned>(d), 0x110000);
    }
    if (j == start) return 0;
    if (j < s.size() && s[j] == ';') ++j;
    core::append_utf8(out, numeric_code_point(v));
    return j - i;
  }
  // The longest name in the table that the text starts with: names are letters and digits,
  // some with a ';' after them.
  std::size_t run = j;
  while (run < s.size() && run - j < kMaxNameLen && core::is_ascii_alnum(s[run])) ++run;
  if (run == j) return 0;
  std::size_t avail = run - j + (run < s.size() && s[run] == ';' ? 1 : 0);
  for (std::size_t len = avail; len > 0; --len) {
    std::string_view cand = s.substr(j, len);
    const NamedRef* r = find_named(cand);
    if (!r) continue;
    std::size_t end = j + len;
    if (cand.back() != ';' && end < s.size() && (s[end] == '=' || core::is_ascii_alnum(s[end])))
      return 0;
    out += r->text;
    return end - i;
  }
  return 0;
}

}  // namespace

void decode_attr_refs(std::string& out, std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    std::size_t amp = s.find('&', i);
    if (amp == std::string_view::npos) {
      out.append(s.substr(i));
      return;
    }
    out.append(s.substr(i, amp - i));
    std::size_t n = decode_one(out, s, amp);
    if (n == 0) {
      out += '&';
      n = 1;
    }
    i = amp + n;
  }
}

bool ends_in_open_ref(std::string_view s) {
  std::size_t i = s.size();
  while (i > 0 && (core::is_ascii_alnum(s[i - 1]) || s[i - 1] == '#')) --i;
  return i > 0 && s[i - 1] == '&';
}

}  // namespace halvora::tmpl::detail
