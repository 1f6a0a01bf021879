#include <bit>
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

// Eight bytes at a time: one machine word holds them, byte i at bits 8i (little-endian order
// where it matters: positions of found bytes).
constexpr std::uint64_t kOnes = 0x0101010101010101;
constexpr std::uint64_t kLow7 = 0x7F7F7F7F7F7F7F7F;
constexpr std::uint64_t kHigh = 0x8080808080808080;

// 0x80 in each byte of `x` that is zero, 0 in the others (no carry crosses a byte).
constexpr std::uint64_t zero_bytes(std::uint64_t x) {
  return ~(((x & kLow7) + kLow7) | x | kLow7);
}

std::uint64_t load_word(const char* p) {
  std::uint64_t x;
  std::memcpy(&x, p, sizeof x);
  return x;
}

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

constexpr bool is_lower_letter(unsigned char c) {
  return c >= 'a' && c <= 'z';
}

// Whether `b` equals `lower`, a lower-case ASCII byte, letters in either case.
constexpr bool same_ascii(unsigned char b, unsigned char lower) {
  return (is_lower_letter(lower) ? (b | 0x20) : b) == lower;
}

// Whether `needle` (lower-case ASCII, not empty) matches `text` at `p`; the caller has
// checked that it fits.
bool ascii_at(std::string_view needle, std::string_view text, std::size_t p) {
  for (std::size_t k = 1; k < needle.size(); ++k) {
    if (!same_ascii(static_cast<unsigned char>(text[p + k]),
                    static_cast<unsigned char>(needle[k]))) {
      return false;
    }
  }
  return true;
}

// Lower-case ASCII `needle` (not empty) in `text` from `at`, letters in either case; with
// `stop_at_nul`, only before the first NUL byte. ASCII bytes are never part of a longer
// character, so a match of bytes is a match of characters.
bool find_ascii(std::string_view needle, std::string_view text, std::size_t& at, bool stop_at_nul) {
  if (text.size() < needle.size()) return false;
  const auto first = static_cast<unsigned char>(needle[0]);
  const std::size_t last = text.size() - needle.size();
  std::size_t p = at;
  if constexpr (std::endian::native == std::endian::little) {
    // Seven places a word: where the first two bytes of the needle (in either case) begin, and
    // where a NUL is; only those few places are compared in full.
    const std::uint64_t want0 = first * kOnes;
    const std::uint64_t case0 = (is_lower_letter(first) ? 0x20 : 0) * kOnes;
    const auto second = static_cast<unsigned char>(needle.size() > 1 ? needle[1] : 0);
    const std::uint64_t want1 = second * kOnes;
    const std::uint64_t case1 = (is_lower_letter(second) ? 0x20 : 0) * kOnes;
    constexpr std::uint64_t kFirstSeven = 0x0080808080808080;
    for (; p <= last && text.size() - p >= 8; p += 7) {
      const std::uint64_t x = load_word(text.data() + p);
      std::uint64_t starts = zero_bytes((x | case0) ^ want0);
      if (second != 0) starts &= zero_bytes((x | case1) ^ want1) >> 8;
      starts &= kFirstSeven;
      const std::uint64_t nul = stop_at_nul ? zero_bytes(x) & kFirstSeven : 0;
      if (nul != 0) starts &= (nul & (~nul + 1)) - 1;  // only before the first NUL
      for (; starts != 0; starts &= starts - 1) {
        const std::size_t q = p + static_cast<std::size_t>(std::countr_zero(starts) >> 3);
        if (q > last) return false;
        if (ascii_at(needle, text, q)) {
          at = q + needle.size();
          return true;
        }
      }
      if (nul != 0) return false;
    }
  }
  for (; p <= last; ++p) {
    const auto b = static_cast<unsigned char>(text[p]);
    if (!same_ascii(b, first)) {
      if (b == 0 && stop_at_nul) return false;
      continue;
    }
    if (ascii_at(needle, text, p)) {
      at = p + needle.size();
      return true;
    }
  }
  return false;
}

}  // namespace

namespace {

// ASCII 'A'..'Z' of a word in lower case.
constexpr std::uint64_t lower_word(std::uint64_t x) {
  const std::uint64_t seven = x & kLow7;
  const std::uint64_t past_z = seven + (0x7F - 'Z') * kOnes;  // high bit where > 'Z'
  const std::uint64_t from_a = seven + (0x80 - 'A') * kOnes;  // high bit where >= 'A'
  const std::uint64_t upper = from_a & ~past_z & ~x & kHigh;  // ASCII 'A'..'Z'
  return x | (upper >> 2);                                    // 0x80 >> 2 is the case bit
}

}  // namespace

void lower_ascii(std::string_view in, char* out) {
  const std::size_t n = in.size();
  if (n < 8) {
    for (std::size_t i = 0; i < n; ++i) {
      const char c = in[i];
      out[i] = c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c;
    }
    return;
  }
  for (std::size_t i = 0; i + 8 <= n; i += 8) {
    const std::uint64_t w = lower_word(load_word(in.data() + i));
    std::memcpy(out + i, &w, sizeof w);
  }
  // The last eight bytes once more, overlapping what is done: folding twice changes nothing.
  const std::uint64_t w = lower_word(load_word(in.data() + n - 8));
  std::memcpy(out + n - 8, &w, sizeof w);
}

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
  // "%", the text, "%": the second '%' opens the (empty) last stretch.
  contains_ = head_.units.empty() && after_.size() == 2 && open_end_ && after_[0].skip == 0 &&
              !after_[0].ascii.empty() && after_[1].skip == 0;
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
      if (!same_ascii(static_cast<unsigned char>(text[at + k]),
                      static_cast<unsigned char>(s.ascii[k]))) {
        return false;
      }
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
  if (!s.ascii.empty()) return find_ascii(s.ascii, text, at, false);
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
    return find_ascii(after_[0].ascii, text, at, true);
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
