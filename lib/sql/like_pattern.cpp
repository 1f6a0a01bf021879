#include <cstdint>
#include <cstring>

#include "lib/sql/like_pattern_internal.h"

namespace halvora::sql::detail {
namespace {

// The payload bits of a lead byte from 0xC0 on, as SQLite takes them (it also accepts the
// five- and six-byte forms and 0xFE/0xFF).
constexpr std::uint8_t kLeadBits[64] = {
    0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f,
    0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17, 0x18, 0x19, 0x1a, 0x1b, 0x1c, 0x1d, 0x1e, 0x1f,
    0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f,
    0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x00, 0x01, 0x02, 0x03, 0x00, 0x01, 0x00, 0x00,
};

constexpr char32_t fold(char32_t c) {
  return c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c;
}
constexpr unsigned char fold_byte(char c) {
  const auto b = static_cast<unsigned char>(c);
  return b >= 'A' && b <= 'Z' ? static_cast<unsigned char>(b + ('a' - 'A')) : b;
}

// Moves `at` forward by `n` characters; false when the text ends first.
bool skip_chars(std::string_view text, std::size_t& at, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    if (at >= text.size()) return false;
    (void)read_sqlite_char(text, at);
  }
  return true;
}

// Lower-case ASCII `needle` (not empty) in `text` from `at`, letters in either case. ASCII
// bytes are never part of a longer character, so a match of bytes is a match of characters.
bool find_ascii(std::string_view needle, std::string_view text, std::size_t& at) {
  const auto first = static_cast<unsigned char>(needle[0]);
  const bool letter = first >= 'a' && first <= 'z';
  const char upper = static_cast<char>(letter ? first - ('a' - 'A') : first);
  if (text.size() < needle.size()) return false;
  const std::size_t last = text.size() - needle.size();
  for (std::size_t p = at; p <= last; ++p) {
    if (text[p] != static_cast<char>(first) && text[p] != upper) continue;
    std::size_t k = 1;
    while (k < needle.size() && fold_byte(text[p + k]) == static_cast<unsigned char>(needle[k])) {
      ++k;
    }
    if (k == needle.size()) {
      at = p + needle.size();
      return true;
    }
  }
  return false;
}

}  // namespace

char32_t read_sqlite_char(std::string_view text, std::size_t& at) {
  const auto lead = static_cast<unsigned char>(text[at++]);
  if (lead < 0xC0) return lead;
  std::uint32_t c = kLeadBits[lead - 0xC0];
  while (at < text.size() && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) {
    c = (c << 6) + (static_cast<unsigned char>(text[at++]) & 0x3F);
  }
  if (c < 0x80 || (c & 0xFFFFF800) == 0xD800 || (c & 0xFFFFFFFE) == 0xFFFE) c = 0xFFFD;
  return c;
}

std::size_t sqlite_char_count(std::string_view text) {
  const std::string_view t = before_nul(text);
  std::size_t n = 0;
  for (std::size_t at = 0; at < t.size(); ++n) (void)read_sqlite_char(t, at);
  return n;
}

std::string_view before_nul(std::string_view text) {
  const void* nul = std::memchr(text.data(), '\0', text.size());
  if (nul == nullptr) return text;
  return text.substr(0, static_cast<std::size_t>(static_cast<const char*>(nul) - text.data()));
}

LikePattern::LikePattern(std::string_view pattern, char32_t escape) {
  const std::string_view p = before_nul(pattern);
  Stretch* current = &head_;
  bool in_run = false;  // after a '%', before the next literal
  for (std::size_t at = 0; at < p.size();) {
    char32_t c = read_sqlite_char(p, at);
    if (escape != 0 && c == escape) {
      if (at >= p.size()) {
        never_ = true;
        return;
      }
      current->units.push_back({false, fold(read_sqlite_char(p, at))});
      in_run = false;
    } else if (c == '%') {
      if (!in_run) current = &after_.emplace_back();
      in_run = true;
    } else if (c == '_') {
      // "%_" and "_%" alike: one more character that the run must cover.
      if (in_run) {
        ++current->skip;
      } else {
        current->units.push_back({true, 0});
      }
    } else {
      current->units.push_back({false, fold(c)});
      in_run = false;
    }
  }
  open_end_ = in_run;
  seal(head_);
  for (Stretch& s : after_) seal(s);
}

void LikePattern::seal(Stretch& s) {
  s.ascii.clear();
  for (const Unit& u : s.units) {
    if (u.any || u.c >= 0x80) {
      s.ascii.clear();
      return;
    }
    s.ascii.push_back(static_cast<char>(u.c));
  }
}

bool LikePattern::match_here(const Stretch& s, std::string_view text, std::size_t& at) {
  if (!s.ascii.empty()) {
    if (text.size() - at < s.ascii.size()) return false;
    for (std::size_t k = 0; k < s.ascii.size(); ++k) {
      if (fold_byte(text[at + k]) != static_cast<unsigned char>(s.ascii[k])) return false;
    }
    at += s.ascii.size();
    return true;
  }
  std::size_t p = at;
  for (const Unit& u : s.units) {
    if (p >= text.size()) return false;
    const char32_t c = read_sqlite_char(text, p);
    if (!u.any && fold(c) != u.c) return false;
  }
  at = p;
  return true;
}

bool LikePattern::find(const Stretch& s, std::string_view text, std::size_t& at) {
  if (!s.ascii.empty()) return find_ascii(s.ascii, text, at);
  for (std::size_t p = at; p < text.size(); (void)read_sqlite_char(text, p)) {
    std::size_t end = p;
    if (match_here(s, text, end)) {
      at = end;
      return true;
    }
  }
  return false;
}

bool LikePattern::matches(std::string_view text) const {
  if (never_) return false;
  const std::string_view t = before_nul(text);
  std::size_t at = 0;
  if (!match_here(head_, t, at)) return false;
  if (after_.empty()) return at == t.size();
  // Each stretch at its leftmost place: a later place would leave less room for the rest.
  for (std::size_t i = 0; i + 1 < after_.size(); ++i) {
    if (!skip_chars(t, at, after_[i].skip) || !find(after_[i], t, at)) return false;
  }
  const Stretch& last = after_.back();
  if (!skip_chars(t, at, last.skip)) return false;
  if (open_end_) return true;
  // The last stretch ends where the text ends: it starts its own length before that.
  std::size_t left = 0;
  for (std::size_t p = at; p < t.size(); ++left) (void)read_sqlite_char(t, p);
  if (left < last.units.size()) return false;
  if (!skip_chars(t, at, left - last.units.size())) return false;
  return match_here(last, t, at);
}

}  // namespace halvora::sql::detail
