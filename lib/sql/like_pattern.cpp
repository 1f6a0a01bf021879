#include <cstdint>
#include <cstring>
#include <utility>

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

// Moves `at` forward by `n` characters; false when the text ends first.
bool skip_chars(std::string_view text, std::size_t& at, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    if (at >= text.size()) return false;
    (void)read_sqlite_char(text, at);
  }
  return true;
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
  if (text.empty()) return text;  // its data may be null, which memchr must not see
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
  // "%", the text, "%": the second '%' opens the (empty) last stretch.
  contains_ = head_.units.empty() && after_.size() == 2 && open_end_ && after_[0].skip == 0 &&
              !after_[0].ascii.empty() && after_[1].skip == 0;
}

void LikePattern::seal(Stretch& s) {
  std::string ascii;
  for (const Unit& u : s.units) {
    if (u.any || u.c >= 0x80) return;
    ascii.push_back(static_cast<char>(u.c));
  }
  s.ascii = AsciiNeedle(std::move(ascii));
}

bool LikePattern::match_here(const Stretch& s, std::string_view text, std::size_t& at) {
  if (!s.ascii.empty()) {
    if (text.size() - at < s.ascii.size() || !s.ascii.at(text, at)) return false;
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
  if (!s.ascii.empty()) return s.ascii.find(text, at, false);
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
  if (contains_) {
    std::size_t at = 0;
    return after_[0].ascii.find(text, at, true);
  }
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
