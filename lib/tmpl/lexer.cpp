/*
 * Cuts template source into tokens in one pass from front to back. The run loop finds the next
 * "{{", emits the text before it and hands over to action, which emits the tokens up to the
 * closing delimiter and leaves pos_ just behind it. Trimming crosses that border: a closing "-}}"
 * sets trim_next_, which the next round applies to its text. Token texts are slices of the source
 * with quotes and delimiters kept, so escapes and number values are not resolved here. The first
 * error ends the pass.
 */
#include "lib/tmpl/lexer.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "lib/core/text.h"

namespace halvora::tmpl::detail {
namespace {

// The bytes that trim markers strip and that separate tokens inside an action.
bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}
// Letters and "_" start a name; digits may follow. One table lookup per byte: names are most
// of an action's bytes.
constexpr std::uint8_t kNameStart = 1, kNamePart = 2;
constexpr std::array<std::uint8_t, 256> make_name_bytes() {
  std::array<std::uint8_t, 256> t{};
  for (int c = 0; c < 256; ++c) {
    if (core::is_ascii_alpha(static_cast<char>(c)) || c == '_') t[c] = kNameStart | kNamePart;
    if (core::is_ascii_digit(static_cast<char>(c))) t[c] = kNamePart;
  }
  return t;
}
constexpr auto kNameBytes = make_name_bytes();

// The cast matters: a plain char may be signed, and a byte above 0x7f would then give an index far
// outside the table.
bool is_alpha(char c) {
  return (kNameBytes[static_cast<unsigned char>(c)] & kNameStart) != 0;
}
bool is_alnum(char c) {
  return (kNameBytes[static_cast<unsigned char>(c)] & kNamePart) != 0;
}

// Line breaks in `s`: sixteen bytes at a time where SSE2 is there (every x86-64 CPU), then
// eight at a time, then byte by byte.
int count_lines(std::string_view s) {
  std::size_t i = 0;
  int n = 0;
#if defined(__SSE2__)
  // A '\n' compares to 0xff, that is -1, so subtracting the comparison counts it in its byte of
  // `acc`; the sixteen counts are summed (psadbw) before any of them can pass 255.
  const __m128i nl = _mm_set1_epi8('\n');
  while (s.size() - i >= 16) {
    // A block adds at most 1 to each byte of `acc`, so 255 blocks are the most that fit before a
    // count would wrap to 0.
    std::size_t blocks = std::min<std::size_t>((s.size() - i) / 16, 255);
    __m128i acc = _mm_setzero_si128();
    for (std::size_t b = 0; b < blocks; ++b, i += 16) {
      __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s.data() + i));
      acc = _mm_sub_epi8(acc, _mm_cmpeq_epi8(v, nl));
    }
    __m128i sums = _mm_sad_epu8(acc, _mm_setzero_si128());
    // The sum of the low eight counts lies in the low half and that of the high eight in 16-bit
    // word 4. Each is at most 8 * 255 = 2040, so neither is cut off.
    n += _mm_cvtsi128_si32(sums) + _mm_extract_epi16(sums, 4);
  }
#endif
  // A byte of `w ^ 0x0a0a...` is zero where `w` holds a '\n', and the classic zero-byte test
  // marks those bytes exactly.
  constexpr std::uint64_t kOnes = 0x0101010101010101ull;
  constexpr std::uint64_t kHigh = 0x8080808080808080ull;
  // Adding 0x7f to the low seven bits sets the high bit unless they are all zero, and 0x7f + 0x7f
  // = 0xfe never carries into the next byte.
  constexpr std::uint64_t kLow = 0x7f7f7f7f7f7f7f7full;
  for (; i + 8 <= s.size(); i += 8) {
    std::uint64_t w;
    std::memcpy(&w, s.data() + i, 8);
    std::uint64_t x = w ^ (kOnes * '\n');
    // High bit set in each byte of x that is zero (no false positives, unlike (x - ones) & ~x).
    std::uint64_t zero = ~(((x & kLow) + kLow) | x | kLow) & kHigh;
    // Each marked byte as 1, summed into the top byte by the multiplication (at most 8).
    n += static_cast<int>(((zero >> 7) * kOnes) >> 56);
  }
  // At most seven bytes are left here.
  for (; i < s.size(); ++i) n += s[i] == '\n';
  return n;
}

class Lexer {
 public:
  Lexer(std::string_view src, std::vector<Token>& tokens) : src_(src), tokens_(tokens) {}

  LexResult run() {
    // An estimate of one token per six bytes, to avoid regrowing the vector: 600 bytes of source
    // reserve room for 116 more tokens.
    tokens_.reserve(tokens_.size() + src_.size() / 6 + 16);
    while (true) {
      std::size_t open = src_.find("{{", pos_);
      std::string_view text =
          src_.substr(pos_, open == std::string_view::npos ? std::string_view::npos : open - pos_);
      // The dash trims only when a blank follows it, so "{{- 3}}" trims and prints 3, while
      // "{{-3}}" prints -3.
      bool trim_left = open != std::string_view::npos && open + 3 < src_.size() &&
                       src_[open + 2] == '-' && is_space(src_[open + 3]);
      int text_line = line_;
      line_ += count_lines(text);
      if (trim_next_) {
        std::size_t k = 0;
        while (k < text.size() && is_space(text[k])) ++k;
        text_line += count_lines(text.substr(0, k));
        text.remove_prefix(k);
      }
      if (trim_left) {
        while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
      }
      if (!text.empty()) push(Tok::kText, text, text_line);
      if (open == std::string_view::npos) break;
      pos_ = open + 2 + (trim_left ? 2 : 0);
      // The blank after "{{-" is skipped together with the dash, so a line break there has to be
      // counted here.
      if (trim_left) line_ += src_[open + 3] == '\n' ? 1 : 0;
      // On failure the tokens pushed so far stay in the vector, without a kEof behind them.
      if (!action(open)) return std::move(out_);
    }
    push(Tok::kEof, {}, line_);
    return std::move(out_);
  }

 private:
  // Notes in the token whether blanks stood before it, then clears the flag for the next one.
  void push(Tok kind, std::string_view text, int line) {
    tokens_.push_back(Token{kind, text, line, space_});
    space_ = false;
  }
  // Returns false so that a caller can report and leave in one statement; the error gets the line
  // reached so far.
  bool fail(std::string msg) {
    out_.error = std::move(msg);
    out_.error_line = line_;
    return false;
  }
  bool at(std::string_view s) const { return src_.substr(pos_).starts_with(s); }
  // The bytes of `s` at offset `i`, compared one by one (the delimiters are two or three bytes).
  bool at(std::size_t i, std::string_view s) const {
    if (i + s.size() > src_.size()) return false;
    for (std::size_t k = 0; k < s.size(); ++k) {
      if (src_[i + k] != s[k]) return false;
    }
    return true;
  }

  // Lexes one action from just after its opening delimiter through its closing one.
  bool action(std::size_t open) {
    // A comment must follow the delimiter directly and fill the whole action. It leaves no token
    // behind.
    if (at("/*")) {
      std::size_t end = src_.find("*/", pos_ + 2);
      if (end == std::string_view::npos) return fail("unclosed comment");
      line_ += count_lines(src_.substr(pos_, end - pos_));
      pos_ = end + 2;
      if (pos_ + 3 < src_.size() + 0 && is_space(src_[pos_]) &&
          src_.substr(pos_ + 1).starts_with("-}}")) {
        line_ += src_[pos_] == '\n' ? 1 : 0;
        pos_ += 4;
        trim_next_ = true;
        return true;
      }
      if (at("}}")) {
        pos_ += 2;
        trim_next_ = false;
        return true;
      }
      return fail("comment ends before closing delimiter");
    }
    push(Tok::kOpen, src_.substr(open, 2), line_);
    while (true) {
      if (pos_ >= src_.size()) return fail("unclosed action");
      char c = src_[pos_];
      if (c == '}' && at(pos_, "}}")) {
        push(Tok::kClose, src_.substr(pos_, 2), line_);
        pos_ += 2;
        trim_next_ = false;
        return true;
      }
      if (is_space(c)) {
        // Tested before the blank is skipped, because the blank is part of the trim marker: "x
        // -}}" trims, but in "x-}}" the dash is an unexpected character.
        if (at(pos_ + 1, "-}}")) {
          line_ += c == '\n' ? 1 : 0;
          push(Tok::kClose, src_.substr(pos_ + 1, 3), line_);
          pos_ += 4;
          trim_next_ = true;
          return true;
        }
        line_ += c == '\n' ? 1 : 0;
        ++pos_;
        space_ = true;
        continue;
      }
      std::size_t start = pos_;
      switch (c) {
        case '|':
          ++pos_;
          push(Tok::kPipe, src_.substr(start, 1), line_);
          continue;
        case '(':
          ++pos_;
          push(Tok::kLParen, src_.substr(start, 1), line_);
          continue;
        case ')':
          ++pos_;
          push(Tok::kRParen, src_.substr(start, 1), line_);
          continue;
        case ',':
          ++pos_;
          push(Tok::kComma, src_.substr(start, 1), line_);
          continue;
        case '=':
          ++pos_;
          push(Tok::kAssign, src_.substr(start, 1), line_);
          continue;
        case ':':
          if (!at(":=")) return fail("expected :=");
          pos_ += 2;
          push(Tok::kDeclare, src_.substr(start, 2), line_);
          continue;
        case '"':
        case '\'':
          if (!quoted(c)) return false;
          push(c == '"' ? Tok::kString : Tok::kChar, src_.substr(start, pos_ - start), line_);
          continue;
        case '`': {
          std::size_t end = src_.find('`', pos_ + 1);
          if (end == std::string_view::npos) return fail("unterminated raw quoted string");
          pos_ = end + 1;
          std::string_view text = src_.substr(start, pos_ - start);
          // Pushed before its line breaks are counted, so the token carries the line of its
          // opening backtick.
          push(Tok::kRawString, text, line_);
          line_ += count_lines(text);
          continue;
        }
        // "$" alone is a valid variable, so no name has to follow.
        case '$':
          ++pos_;
          while (pos_ < src_.size() && is_alnum(src_[pos_])) ++pos_;
          push(Tok::kVar, src_.substr(start, pos_ - start), line_);
          continue;
        default:
          break;
      }
      if (c == '.' && !(pos_ + 1 < src_.size() && core::is_ascii_digit(src_[pos_ + 1]))) {
        // `.` alone or a chain of fields `.A.B.C`.
        ++pos_;
        if (pos_ >= src_.size() || !is_alpha(src_[pos_])) {
          push(Tok::kDot, src_.substr(start, 1), line_);
          continue;
        }
        while (pos_ < src_.size() && is_alpha(src_[pos_])) {
          while (pos_ < src_.size() && is_alnum(src_[pos_])) ++pos_;
          // Steps over a dot only when a letter follows, so ".A.B" is one token, while ".A.5"
          // gives the field ".A" and the number ".5".
          if (pos_ + 1 < src_.size() && src_[pos_] == '.' && is_alpha(src_[pos_ + 1])) ++pos_;
        }
        push(Tok::kField, src_.substr(start, pos_ - start), line_);
        continue;
      }
      if (core::is_ascii_digit(c) || c == '.' ||
          ((c == '-' || c == '+') && pos_ + 1 < src_.size() &&
           (core::is_ascii_digit(src_[pos_ + 1]) || src_[pos_ + 1] == '.'))) {
        ++pos_;
        while (pos_ < src_.size()) {
          char d = src_[pos_];
          // Takes letters along without judging them, so "12abc" becomes a single number token and
          // is not split into a number and a name.
          if (is_alnum(d) || d == '.') {
            ++pos_;
          } else if ((d == '+' || d == '-') &&
                     (src_[pos_ - 1] == 'e' || src_[pos_ - 1] == 'E' || src_[pos_ - 1] == 'p' ||
                      src_[pos_ - 1] == 'P') &&
                     !(src_.size() > start + 1 &&
                       (src_[start + 1] == 'x' || src_[start + 1] == 'X') &&
                       (src_[pos_ - 1] == 'e' || src_[pos_ - 1] == 'E'))) {
            // A sign belongs to the number after an exponent letter, as in "1e-3". In "0x1e+2" the
            // 'e' is a hex digit, so the number ends before the '+', but "0x1p-2" is read whole.
            ++pos_;
          } else {
            break;
          }
        }
        push(Tok::kNumber, src_.substr(start, pos_ - start), line_);
        continue;
      }
      if (is_alpha(c)) {
        while (pos_ < src_.size() && is_alnum(src_[pos_])) ++pos_;
        push(Tok::kIdent, src_.substr(start, pos_ - start), line_);
        continue;
      }
      return fail(fmt::format("unexpected character {:?} in action", std::string(1, c)));
    }
  }

  // Moves pos_ behind the closing quote; the caller slices the token from its own start.
  bool quoted(char q) {
    ++pos_;
    while (pos_ < src_.size()) {
      char c = src_[pos_];
      if (c == '\\') {
        // Skips the escaped byte unseen, so \" does not end the string. A backslash at the very
        // end moves pos_ past the source, which ends the loop and reports the literal as
        // unterminated.
        pos_ += 2;
        continue;
      }
      if (c == '\n') break;
      ++pos_;
      if (c == q) return true;
    }
    return fail(q == '"' ? "unterminated quoted string" : "unterminated character constant");
  }

  std::string_view src_;
  std::size_t pos_ = 0;
  int line_ = 1;
  bool trim_next_ = false;
  bool space_ = false;
  // Belongs to the caller; tokens are appended behind what it already holds.
  std::vector<Token>& tokens_;
  LexResult out_;
};

}  // namespace

// Lines are counted from 1 again on each call, even when several sources share one token vector.
LexResult lex(std::string_view src, std::vector<Token>& tokens) {
  return Lexer(src, tokens).run();
}

}  // namespace halvora::tmpl::detail
