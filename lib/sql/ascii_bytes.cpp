#include <bit>
#include <cstdint>
#include <cstring>
#include <utility>

#include "lib/sql/ascii_bytes_internal.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace halvora::sql::detail {
namespace {

// Eight bytes in one machine word, byte i at bits 8i (little-endian order where the place of
// a found byte matters).
constexpr std::uint64_t kOnes = 0x0101010101010101;
constexpr std::uint64_t kLow7 = 0x7F7F7F7F7F7F7F7F;
constexpr std::uint64_t kHigh = 0x8080808080808080;
constexpr bool kLittleEndian = std::endian::native == std::endian::little;

// 0x80 in each byte of `x` that is zero, 0 in the others (no carry crosses a byte).
constexpr std::uint64_t zero_bytes(std::uint64_t x) {
  return ~(((x & kLow7) + kLow7) | x | kLow7);
}

std::uint64_t load_word(const char* p) {
  std::uint64_t x;
  std::memcpy(&x, p, sizeof x);
  return x;
}

// ASCII 'A'..'Z' of a word in lower case.
constexpr std::uint64_t lower_word(std::uint64_t x) {
  const std::uint64_t seven = x & kLow7;
  const std::uint64_t past_z = seven + (0x7F - 'Z') * kOnes;  // high bit where > 'Z'
  const std::uint64_t from_a = seven + (0x80 - 'A') * kOnes;  // high bit where >= 'A'
  const std::uint64_t upper = from_a & ~past_z & ~x & kHigh;  // ASCII 'A'..'Z'
  return x | (upper >> 2);                                    // 0x80 >> 2 is the case bit
}

constexpr unsigned char case_bit(unsigned char c) {
  return c >= 'a' && c <= 'z' ? 0x20 : 0;
}

// Bits from `first` on (a window's places not yet seen), in a mask with `per_place` bits a
// place.
template <typename Mask>
constexpr Mask from_place(std::size_t first, unsigned per_place) {
  return static_cast<Mask>(~((Mask{1} << (per_place * first)) - 1));
}

constexpr std::size_t kNoFit = static_cast<std::size_t>(-1);

// The first of a window's candidate places (a set bit each in `starts`, place = base + bit
// index >> shift) where the needle sits and ends within the text, else kNoFit.
template <typename Mask>
std::size_t first_fit(const AsciiNeedle& needle, std::string_view text, std::size_t base,
                      Mask starts, int shift) {
  const std::size_t last = text.size() - needle.size();
  for (; starts != 0; starts &= starts - 1) {
    const std::size_t q = base + (static_cast<std::size_t>(std::countr_zero(starts)) >> shift);
    if (q > last) return kNoFit;  // the later ones are further still
    if (needle.at(text, q)) return q;
  }
  return kNoFit;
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

AsciiNeedle::AsciiNeedle(std::string lower) : bytes_(std::move(lower)) {
  if (bytes_.empty()) return;
  first_ = static_cast<unsigned char>(bytes_[0]);
  first_case_ = case_bit(first_);
  if (bytes_.size() > 1) {
    second_ = static_cast<unsigned char>(bytes_[1]);
    second_case_ = case_bit(second_);
  }
}

bool AsciiNeedle::at(std::string_view text, std::size_t at) const {
  for (std::size_t k = 0; k < bytes_.size(); ++k) {
    const auto want = static_cast<unsigned char>(bytes_[k]);
    if ((static_cast<unsigned char>(text[at + k]) | case_bit(want)) != want) return false;
  }
  return true;
}

bool AsciiNeedle::find(std::string_view text, std::size_t& at, bool stop_at_nul) const {
  if (text.size() < bytes_.size() || at > text.size() - bytes_.size()) return false;
#if defined(__SSE2__)
  if (text.size() >= 17) return find_by_16(text, at, stop_at_nul);
#endif
  if (kLittleEndian && text.size() >= 8) return find_by_word(text, at, stop_at_nul);
  const std::size_t last = text.size() - bytes_.size();
  for (std::size_t p = at; p <= last; ++p) {
    const auto b = static_cast<unsigned char>(text[p]);
    if (b == 0 && stop_at_nul) return false;
    if ((b | first_case_) == first_ && this->at(text, p)) {
      at = p + bytes_.size();
      return true;
    }
  }
  return false;
}

// Windows of eight bytes: where the first two bytes of the needle begin, and where a NUL is;
// only those few places are compared in full. A window serves its first seven places (the
// eighth needs the next byte); the last one ends with the text, overlapping places seen.
bool AsciiNeedle::find_by_word(std::string_view text, std::size_t& at, bool stop_at_nul) const {
  const std::size_t last = text.size() - bytes_.size();
  const std::uint64_t want0 = first_ * kOnes, case0 = first_case_ * kOnes;
  const std::uint64_t want1 = second_ * kOnes, case1 = second_case_ * kOnes;
  for (std::size_t p = at; p <= last; p += 7) {
    const bool final = text.size() - p < 8;
    const std::size_t base = final ? text.size() - 8 : p;
    const std::uint64_t unseen =
        final ? kHigh & from_place<std::uint64_t>(p - base, 8) : kHigh >> 8;
    const std::uint64_t x = load_word(text.data() + base);
    std::uint64_t starts = zero_bytes((x | case0) ^ want0) & unseen;
    if (second_ != 0) starts &= zero_bytes((x | case1) ^ want1) >> 8;
    const std::uint64_t nul = stop_at_nul ? zero_bytes(x) & unseen : 0;
    if (nul != 0) starts &= (nul & (~nul + 1)) - 1;  // only before the first NUL
    if (const std::size_t q = first_fit(*this, text, base, starts, 3); q != kNoFit) {
      at = q + size();
      return true;
    }
    if (nul != 0 || final) return false;
  }
  return false;
}

// The same with sixteen places a window (SSE2), the second byte read from one place further.
bool AsciiNeedle::find_by_16(std::string_view text, std::size_t& at, bool stop_at_nul) const {
#if defined(__SSE2__)
  const std::size_t last = text.size() - bytes_.size();
  const std::size_t span = second_ != 0 ? 17 : 16;  // the bytes one window reads
  const __m128i want0 = _mm_set1_epi8(static_cast<char>(first_));
  const __m128i case0 = _mm_set1_epi8(static_cast<char>(first_case_));
  const __m128i want1 = _mm_set1_epi8(static_cast<char>(second_));
  const __m128i case1 = _mm_set1_epi8(static_cast<char>(second_case_));
  const __m128i zero = _mm_setzero_si128();
  for (std::size_t p = at; p <= last; p += 16) {
    const bool final = text.size() - p < span;
    const std::size_t base = final ? text.size() - span : p;
    const unsigned unseen = final ? from_place<unsigned>(p - base, 1) & 0xFFFF : 0xFFFF;
    const char* w = text.data() + base;
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(w));
    __m128i hit = _mm_cmpeq_epi8(_mm_or_si128(x, case0), want0);
    if (second_ != 0) {
      const __m128i next = _mm_loadu_si128(reinterpret_cast<const __m128i*>(w + 1));
      hit = _mm_and_si128(hit, _mm_cmpeq_epi8(_mm_or_si128(next, case1), want1));
    }
    unsigned starts = static_cast<unsigned>(_mm_movemask_epi8(hit)) & unseen;
    const unsigned nul =
        stop_at_nul ? static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(x, zero))) & unseen
                    : 0;
    if (nul != 0) starts &= (nul & (~nul + 1)) - 1;  // only before the first NUL
    if (const std::size_t q = first_fit(*this, text, base, starts, 0); q != kNoFit) {
      at = q + size();
      return true;
    }
    if (nul != 0 || final) return false;
  }
  return false;
#else
  return find_by_word(text, at, stop_at_nul);
#endif
}

}  // namespace halvora::sql::detail
